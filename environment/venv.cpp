#include <iostream>

#include "core/tarnwick.h"
#include "platform/platform.h"

namespace {

// A virtual environment on POSIX keeps its packages in
// <env>/lib/python<version>/site-packages.
bool package_folder_exists(const std::string& environment) {
    return platform::any_path_matches(environment, "/lib/python*/site-packages");
}

}  // namespace

bool TarnWick::find_or_create_venv(std::string path) {
    if (package_folder_exists(path)) {
        std::cout << "Found virtual environment at: " << path << std::endl;
        return true;
    }
    std::cout << "Virtual environment not found. Creating a new one... " << std::endl;
    // The path is one argument after "--", so the venv module can only take
    // it as a location, never as an option, and no shell ever sees it.
    int status = platform::run_program({"python3", "-m", "venv", "--", path});
    if (status != 0) {
        std::cerr << "Failed to create virtual environment. Error code: " << status << std::endl;
        return false;
    }
    return package_folder_exists(path);
}
