// The project's direct requirements in pyproject.toml's [project] table, the
// place the ecosystem keeps them, edited as text so that the rest of the
// file (comments, order, other tables) stays exactly as the user wrote it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::scaffold {

struct PyprojectEdit {
    std::optional<std::string> text;  // the new file text
    std::string error;                // set when `text` is empty
};

// Adds `requirement` to [project] dependencies of the file text `current`
// ("" for a missing file, which gets a minimal [project] table named
// `project_name`). An entry for the same project (names compared
// normalised) is replaced rather than repeated.
PyprojectEdit add_project_dependency(const std::string& current, const std::string& requirement,
                                     const std::string& project_name);

struct PyprojectDependencies {
    std::vector<std::string> requirements;
    std::string error;  // set when the file is not valid TOML or the list is malformed
};

// The [project] dependencies of a pyproject.toml text; none when the table or
// the key is missing.
PyprojectDependencies project_dependencies(const std::string& text);

}  // namespace tarnwick::scaffold
