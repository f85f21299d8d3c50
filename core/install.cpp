/*
 * Records each requested package, and the direct dependencies it lists, in the lock file through
 * TarnWick's own members, printing progress to standard output and failures to standard error.
 */
#include <iostream>

#include "core/tarnwick.h"

bool TarnWick::install_packages(std::vector<std::string> packages) {
    if (packages.empty()) {
        std::cerr << "No packages specified for installation." << std::endl;
        return false;
    }
    // Both containers are members, so they are cleared first; names left from an earlier call
    // would otherwise be processed again or kept from expanding.
    packageQueue.clear();
    queuedDependencies.clear();
    packageQueue.insert(packageQueue.end(), packages.begin(), packages.end());

    while (!packageQueue.empty()) {
        stop_if_interrupted();
        std::string current = packageQueue.front();
        packageQueue.erase(packageQueue.begin());
        std::cout << "Processing package: " << current << std::endl;

        // Only requested names are expanded: a name that was queued as a
        // dependency is recorded without following its own dependencies.
        if (queuedDependencies.count(current) == 0) {
            if (get_latest_version(current).empty()) {
                std::cerr << "Could not get version for package: " << current << std::endl;
                return false;
            }
            std::vector<std::string> dependencies = get_dependencies(current);
            if (!dependencies.empty()) {
                std::cout << "Found " << dependencies.size() << " dependencies for " << current
                          << ":" << std::endl;
                for (const std::string& dependency : dependencies) {
                    std::cout << "  - " << dependency << std::endl;
                    // Each dependency goes to the front, so dependencies run before the remaining
                    // requests and in reverse order: requests [a, b] with a listing [x, y] leave
                    // the queue as y, x, b.
                    packageQueue.insert(packageQueue.begin(), dependency);
                    queuedDependencies.insert(dependency);
                }
            }
        }

        // Any failing name ends the call, and names recorded before it stay in the lock file.
        if (get_latest_version(current).empty()) {
            std::cerr << "Could not get version for package: " << current << std::endl;
            return false;
        }
        if (!add_to_lock_file(current)) {
            std::cerr << "Package not installed: " << current << std::endl;
            return false;
        }
        std::cout << "Successfully installed " << current << std::endl;
    }
    return true;
}
