// Running a program and capturing what it writes to standard output.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::platform {

struct CapturedRun {
    bool started = false;  // false when the program could not be run at all
    int status = -1;       // exit status, or 128 + signal number
    std::string out;       // everything written to standard output
    std::string error;     // why it could not be started, when !started
};

// Runs argv[0] (searched on PATH when it has no '/') with the argument vector
// as given, no shell. Standard input is /dev/null, standard error is inherited.
CapturedRun run_capture(const std::vector<std::string>& argv);

}  // namespace tarnwick::platform
