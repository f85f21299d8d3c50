#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "index/index_client.h"
#include "index/metadata.h"
#include "lockfile/lock_file.h"

namespace tarnwick::core {

using lockfile::Package;

// Thrown when the reporter says the user asked to stop (Ctrl-C); the host
// turns it into its own interrupt. Not a std::exception, so no handler of
// ordinary errors swallows it.
struct Interrupted {};

// The workflows behind each Python TW_Wrapper: installation, sync, queries
// and project creation, composed from the components, with every console
// line going through the reporter.
class Manager {
public:
    explicit Manager(std::unique_ptr<Reporter> reporter = std::make_unique<Reporter>());
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void create_project(std::string name);
    void create_project_from_template(std::string name, std::string template_name);
    bool install_packages(std::vector<std::string> packages);
    bool sync_packages(std::string unused);
    Package get_info(std::string name);
    // The index's record of `name`, or nothing when the index does not know it.
    std::optional<Package> find_package(std::string name);
    bool is_installed(std::string name);
    bool uninstall_packages(std::vector<std::string> names);
    std::vector<Package> get_installed_packages();

private:
    struct RecordLookup {
        Package package;
        bool complete = false;
    };

    std::unique_ptr<Reporter> reporter_;
    lockfile::LockFile lock_file_;
    std::unique_ptr<index::Client> client_;

    index::Client& client();
    void report(const lockfile::Notices& notices);
    void stop_if_interrupted();
    index::Reply fetch_metadata(const std::string& name);
    std::string latest_version(const std::string& name);
    index::DependencyLookup dependencies(const std::string& name);
    RecordLookup lookup_record(const std::string& name);
    bool add_to_lock_file(const std::string& name);
    bool ask_to_regenerate(const std::string& error);
    bool find_or_create_venv(const std::string& path);
    void create_project_with(const std::string& name, const std::string* template_name);
    void choose_template(const std::string& project);
    void install_template(const std::vector<std::string>& packages);
    [[noreturn]] void end_process(int status);
};

}  // namespace tarnwick::core
