#include "core/tarnwick.h"

#include <iostream>

bool TarnWick::uninstall_packages(std::vector<std::string> /*names*/) {
    // Removal is not supported yet: the call only reports, and neither the
    // lock file nor any environment is touched.
    std::cout << "Uninstalling packages" << std::endl;
    return true;
}
