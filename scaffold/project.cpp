#include <iostream>

#include "core/tarnwick.h"
#include "platform/platform.h"
#include "scaffold/scaffold.h"

std::string current_project = ".";

namespace {

// An empty name would put the environment at the root of the file system,
// and a NUL would cut the name short at the operating system.
bool valid_project_name(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos;
}

}  // namespace

void TarnWick::create_project(std::string name) { create_project_with(name, nullptr); }

void TarnWick::create_project_from_template(std::string name, std::string template_name) {
    create_project_with(name, &template_name);
}

void TarnWick::create_project_with(const std::string& name, const std::string* template_name) {
    if (!valid_project_name(name)) {
        std::cerr << "Invalid project name" << std::endl;
        return;
    }
    const TemplateSet* chosen = template_name ? find_template(*template_name) : nullptr;
    if (template_name && !chosen) {
        std::cerr << "Unknown template: " << *template_name << std::endl;
        return;
    }
    current_project = name;
    if (!platform::program_on_path("python3")) {
        std::cerr << "Python not available! Please download latest version from "
                  << TARNWICK_PYTHON_DOWNLOAD_URL << std::endl;
        platform::exit_process(1);
    }
    platform::make_directory(name);
    find_or_create_venv(name + "/.venv");
    if (chosen)
        install_template(chosen->packages);
    else
        choose_template();
    // Every starter file is attempted, even after one has failed.
    bool written = write_notebook(name);
    written = write_main_script(name) && written;
    written = write_gitignore() && written;
    written = write_readme(name) && written;
    if (written) std::cout << "Project " << name << " created successfully!" << std::endl;
}
