#include "environment/environment.h"

#include "platform/platform.h"

namespace tarnwick::environment {

bool environment_exists(const std::string& path) {
    return platform::any_path_matches(path, "/lib/python*/site-packages");
}

int create_environment(const std::string& path) {
    // The path is one argument after "--", so the venv module can only take
    // it as a location, never as an option, and no shell ever sees it.
    return platform::run_program({"python3", "-m", "venv", "--", path});
}

}  // namespace tarnwick::environment
