// Facts read back from a wheel tree unpacked in the cache.
#pragma once

#include <string>

#include "installer/installer.h"

namespace tarnwick::installer::detail {

// Finds the tree's one .dist-info folder and the name and version its name
// carries.
Status describe_tree(const std::string& root, std::string& name, std::string& version);

}  // namespace tarnwick::installer::detail

namespace tarnwick::installer::detail {

// Makes a new staging folder "<folder>/<kind><pid>-XXXXXX" after removing
// the ones of that kind whose process has gone (killed mid-install).
Status make_staging_folder(const std::string& folder, const std::string& kind, std::string& staging);

}  // namespace tarnwick::installer::detail
