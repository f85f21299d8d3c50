// Facts read back from a wheel tree unpacked in the cache.
#pragma once

#include <string>

#include "installer/installer.h"

namespace tarnwick::installer::detail {

// Finds the tree's one .dist-info folder and the name and version its name
// carries.
Status describe_tree(const std::string& root, std::string& name, std::string& version);

}  // namespace tarnwick::installer::detail
