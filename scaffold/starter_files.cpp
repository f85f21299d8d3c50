#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "scaffold/scaffold.h"

using nlohmann::json;

namespace {

const char* const gitignore_text =
    "# Ignore Python virtual environments\n"
    "venv/\n"
    ".env\n"
    ".venv\n"
    "env/\n"
    "venv/\n"
    "ENV/\n"
    "env.bak/\n"
    "venv.bak/\n"
    "\n"
    "# Ignore python cache\n"
    "__pycache__/\n"
    "*.py[cod]\n"
    "*$py.class\n"
    "\n"
    "# Ignore C shared objects\n"
    ".so\n"
    "\n"
    "# Ignore Distribution / Packaging items\n"
    ".Python\n"
    "build/\n"
    "develop-eggs/\n"
    "dist/\n"
    "downloads/\n"
    "eggs/\n"
    ".eggs/\n"
    "lib/\n"
    "lib64/\n"
    "parts/\n"
    "sdist/\n"
    "var/\n"
    "wheels/\n"
    "share/python-wheels/\n"
    "*.egg-info/\n"
    ".installed.cfg\n"
    "*.egg\n"
    "MANIFEST\n";

json notebook_document() {
    json cell = {{"cell_type", "markdown"},
                 {"metadata", json::object()},
                 {"source", json::array({"# Hello World"})}};
    json language_info = {{"codemirror_mode", {{"name", "ipython"}, {"version", 3}}},
                          {"file_extension", ".py"},
                          {"mimetype", "text/x-python"},
                          {"name", "python"},
                          {"nbconvert_exporter", "python"},
                          {"pygments_lexer", "ipython3"},
                          {"version", "3.11"}};
    json kernelspec = {{"display_name", "Python 3"}, {"language", "python"}, {"name", "python3"}};
    return {{"cells", json::array({cell})},
            {"metadata",
             {{"kernelspec", kernelspec}, {"language_info", language_info}, {"orig_nbformat", 4}}},
            {"nbformat", 4},
            {"nbformat_minor", 2}};
}

// Writes one starter file unless something of that name exists: the user's
// own file is never replaced, and a link of that name is never followed.
// An error while building the content is reported like a failed write.
template <class Content>
bool write_starter_file(const std::string& file_name, Content content) {
    if (platform::entry_exists(file_name)) {
        std::cout << "Kept existing file: " << file_name << std::endl;
        return true;
    }
    std::string text;
    try {
        text = content();
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return false;
    }
    switch (platform::create_new_file(file_name, text)) {
    case platform::CreateOutcome::created:
        return true;
    case platform::CreateOutcome::already_exists:
        std::cout << "Kept existing file: " << file_name << std::endl;
        return true;
    case platform::CreateOutcome::failed:
        break;
    }
    std::cerr << "Failed to write starter file: " << file_name << std::endl;
    return false;
}

}  // namespace

bool write_notebook(std::string project_name) {
    return write_starter_file(project_name + ".ipynb", [] { return notebook_document().dump(4); });
}

bool write_main_script(std::string project_name) {
    return write_starter_file(project_name + ".py", [] { return std::string("print(\"Hello World!\")"); });
}

bool write_gitignore() {
    return write_starter_file(".gitignore", [] { return std::string(gitignore_text); });
}

bool write_readme(std::string project_name) {
    return write_starter_file("README.md", [&project_name] {
        return "# " + project_name + "\n\nAdd project description here.\n";
    });
}
