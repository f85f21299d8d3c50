/*
 * Replays the lock file. It loads the records, collects their names and asks find_or_create_venv
 * for a .venv environment, then returns whatever install_packages returns for those names.
 */
#include <iostream>

#include "core/tarnwick.h"
#include "lockfile/lock_file.h"

bool TarnWick::sync_packages(std::string /*unused*/) {
    if (!lock_file_readable()) {
        std::cerr << "No tarn.wick file found." << std::endl;
        return false;
    }
    std::cout << "Syncing packages from tarn.wick file..." << std::endl;
    load_installed_packages();
    std::vector<std::string> names;
    names.reserve(installedPackages.size());
    for (const Package& package : installedPackages) names.push_back(package.name);
    if (names.empty()) {
        std::cout << "No packages found in tarn.wick file to sync." << std::endl;
        return true;
    }
    // A failed environment creation is only reported, and installation still runs.
    if (!find_or_create_venv(".venv"))
        std::cerr << "Error creating virtual environment" << std::endl;
    return install_packages(names);
}
