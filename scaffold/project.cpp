#include <iostream>

#include "core/tarnwick.h"
#include "platform/platform.h"
#include "scaffold/scaffold.h"

std::string current_project = ".";

void TarnWick::create_project(std::string name) {
    current_project = name;
    if (!platform::program_on_path("python3")) {
        std::cerr << "Python not available! Please download latest version from "
                  << TARNWICK_PYTHON_DOWNLOAD_URL << std::endl;
        platform::exit_process(1);
    }
    platform::make_directory(name);
    find_or_create_venv(name + "/.venv");
    choose_template();
    write_notebook(name);
    write_main_script(name);
    write_gitignore();
    write_readme(name);
    std::cout << "Project " << name << " created successfully!" << std::endl;
}
