#pragma once

#include <string>
#include <vector>

// One resolved package as the lock file and the Python API see it.
struct Package {
    std::string name;
    std::string version;
    std::string source;
    std::string installDate;
    std::vector<std::string> dependencies;
};
