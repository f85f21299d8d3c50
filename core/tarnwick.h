#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/package.h"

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

    // Operations used inside the system.
    std::string query_index(std::string url);
    std::string get_latest_version(std::string name);
    std::vector<std::string> get_dependencies(std::string name);
    bool add_to_lock_file(std::string name);
    void load_installed_packages();
    bool find_or_create_venv(std::string path);
    void choose_template();
};
