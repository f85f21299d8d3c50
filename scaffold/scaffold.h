#pragma once

#include <string>
#include <vector>

// The project being created; the template chooser removes this folder when
// the dialogue is abandoned.
extern std::string current_project;

// One template: its name on the command line, the dialogue's answers that
// choose it (library 0 when the type asks no second question), and the
// packages it installs, in order.
struct TemplateSet {
    std::string name;
    int project_type;
    int library;
    std::vector<std::string> packages;
};
const std::vector<TemplateSet>& template_sets();
const TemplateSet* find_template(int project_type, int library);
const TemplateSet* find_template(const std::string& name);

// Starter files, written into the current working directory. A file (or a
// link) of that name that is already there is kept and reported on standard
// output; a file that cannot be written is reported on standard error and
// gives false.
bool write_notebook(std::string project_name);
bool write_main_script(std::string project_name);
bool write_gitignore();
bool write_readme(std::string project_name);
