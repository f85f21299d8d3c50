#pragma once

// Turns the derivation of a failed solve into sentences, one step a line, with
// line numbers for steps that several later steps rely on.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "resolver/incompatibility.h"

namespace tarnwick::resolver::detail {

struct Wording {
    // "numpy>=1.26", "pandas==2.1.0", "the project": a package with a set of
    // its candidates, as a reader knows it.
    std::function<std::string(PackageId, const VersionSet&)> term;
    // The plain name of a package.
    std::function<std::string(PackageId)> name;
    // A candidate's version text.
    std::function<std::string(PackageId, std::size_t)> version;
};

std::string explain(const std::vector<Incompatibility>& store, std::size_t failure,
                    const Wording& wording);

}  // namespace tarnwick::resolver::detail
