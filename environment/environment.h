#pragma once

#include <string>

namespace tarnwick::environment {

// Whether a virtual environment's package folder exists under `path`
// (<path>/lib/python<version>/site-packages on POSIX).
bool environment_exists(const std::string& path);

// Runs "python3 -m venv -- <path>" and returns its exit status (127 when it
// could not be started, 128 + the signal number when a signal ended it).
int create_environment(const std::string& path);

}  // namespace tarnwick::environment
