#pragma once

#include <string>

// The project being created; the template chooser removes this folder when
// the dialogue is abandoned.
extern std::string current_project;

// Starter files, written into the current working directory.
void write_notebook(std::string project_name);
void write_main_script(std::string project_name);
void write_gitignore();
void write_readme(std::string project_name);
