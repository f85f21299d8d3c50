#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/package.h"
#include "index/metadata.h"

// Thrown when the host asked the running operation to stop (Ctrl-C); the
// bindings turn it into the host's own interrupt error. Not a std::exception,
// so no handler of ordinary errors swallows it.
struct Interrupted {};

// The manager object behind each Python TW_Wrapper. Its operations are
// defined in the folder of the subsystem that owns them: core/ (installation
// workflow), index/ (package index client), lockfile/ (recording and
// queries), environment/ (virtual environment and sync) and scaffold/
// (project creation).
class TarnWick {
public:
    // Names the running install_packages call still has to process; the
    // front element is the next one.
    std::vector<std::string> packageQueue;
    // Records of the most recent load of the lock file.
    std::vector<Package> installedPackages;
    // Names queued as dependencies during the running install_packages call.
    std::set<std::string> queuedDependencies;

    // Asks the host whether an interrupt is pending; checked between names
    // and during transfers.
    std::function<bool()> interrupt_pending;
    // The transfer stall window in seconds, read once per manager.
    std::optional<long> http_timeout;
    // The HTTP status of the last reply query_index received (0: none).
    long last_http_status = 0;

    // The record a lookup fills: complete when both the version and the
    // dependency list were read; not_found when the index does not know the
    // name.
    struct RecordLookup {
        Package package;
        bool complete = false;
        bool not_found = false;
    };

    TarnWick() = default;
    TarnWick(const TarnWick&) = delete;
    TarnWick& operator=(const TarnWick&) = delete;

    // Operations called from Python.
    void create_project(std::string name);
    bool install_packages(std::vector<std::string> packages);
    bool sync_packages(std::string unused);
    Package get_info(std::string name);
    bool is_installed(std::string name);
    bool uninstall_packages(std::vector<std::string> names);
    std::vector<Package> get_installed_packages();
    void create_project_from_template(std::string name, std::string template_name);
    std::optional<Package> find_package(std::string name);

    // Operations used inside the system.
    std::string query_index(std::string url);
    std::string get_latest_version(std::string name);
    std::vector<std::string> get_dependencies(std::string name);
    index_client::DependencyLookup lookup_dependencies(const std::string& name);
    RecordLookup lookup_record(const std::string& name);
    bool add_to_lock_file(std::string name);
    void load_installed_packages();
    bool find_or_create_venv(std::string path);
    void choose_template();
    void install_template(const std::vector<std::string>& packages);
    void create_project_with(const std::string& name, const std::string* template_name);
    long transfer_timeout();
    // Throws Interrupted when the host asked to stop.
    void stop_if_interrupted();
};
