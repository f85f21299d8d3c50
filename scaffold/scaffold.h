#pragma once

#include <string>
#include <vector>

namespace tarnwick::scaffold {

// One template: its name on the command line, the dialogue's answers that
// choose it (library 0 when the project type asks no second question), and
// the packages it installs, in order.
struct TemplateSet {
    std::string name;
    int project_type;
    int library;
    std::vector<std::string> packages;
};
const std::vector<TemplateSet>& template_sets();
const TemplateSet* find_template(int project_type, int library);
const TemplateSet* find_template(const std::string& name);

// Whether a project may be created under this name: an empty name would put
// the environment at the root of the file system, and a NUL would cut the
// name short at the operating system.
bool valid_project_name(const std::string& name);

// The four starter files, written into the current working directory in
// this order: <name>.ipynb, <name>.py, .gitignore, README.md. A file (or a
// link) of that name that is already there is kept as it is.
enum class StarterOutcome { written, kept, failed };
struct StarterFile {
    std::string path;
    StarterOutcome outcome;
    std::string error;  // why building the content failed, if it did
};
std::vector<StarterFile> write_starter_files(const std::string& project_name);

}  // namespace tarnwick::scaffold
