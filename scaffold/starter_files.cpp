/*
 * Creates a new project's four starter files and holds the table of templates that the dialogue
 * and the command line choose from. write_starter_files passes each path, with a lambda that
 * builds its content, to write_starter_file, which checks for an existing entry, then builds the
 * text, then asks the platform to create the file only if it is new. Each file is tried on its
 * own, so one failure does not stop the rest. The template table is built once, and both
 * find_template overloads scan it in order and return a pointer to the first match, or null.
 */
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "scaffold/scaffold.h"

using nlohmann::json;

namespace tarnwick::scaffold {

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

// A minimal nbformat 4 notebook with one markdown cell; write_starter_files dumps it with an
// indent of four spaces.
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
template <class Content>
StarterFile write_starter_file(const std::string& path, Content content) {
    // The check comes before content() is called, so a kept file never has its text built.
    if (platform::entry_exists(path)) return {path, StarterOutcome::kept, ""};
    std::string text;
    // A builder that throws yields a failed entry carrying the exception's message instead of
    // ending the whole run.
    try {
        text = content();
    } catch (const std::exception& error) {
        return {path, StarterOutcome::failed, error.what()};
    }
    switch (platform::create_new_file(path, text)) {
    case platform::CreateOutcome::created:
        return {path, StarterOutcome::written, ""};
    // Something created after the existence check is reported as kept too, since create_new_file
    // only makes a new file.
    case platform::CreateOutcome::already_exists:
        return {path, StarterOutcome::kept, ""};
    case platform::CreateOutcome::failed:
        break;
    }
    // A platform failure carries no message, so error stays empty here.
    return {path, StarterOutcome::failed, ""};
}

}  // namespace

// The results come back in writing order (notebook, script, .gitignore, README), one entry per
// file, whatever the outcome of each.
std::vector<StarterFile> write_starter_files(const std::string& project_name) {
    std::vector<StarterFile> files;
    files.push_back(write_starter_file(project_name + ".ipynb", [] { return notebook_document().dump(4); }));
    files.push_back(write_starter_file(project_name + ".py", [] { return std::string("print(\"Hello World!\")"); }));
    files.push_back(write_starter_file(".gitignore", [] { return std::string(gitignore_text); }));
    // project_name is captured by reference, which holds because write_starter_file calls the
    // lambda before it returns.
    files.push_back(write_starter_file("README.md", [&project_name] {
        return "# " + project_name + "\n\nAdd project description here.\n";
    }));
    return files;
}

namespace {

// The five common packages come first, then rest in its order, e.g. with_common({"scipy"}) gives
// six names ending in scipy.
std::vector<std::string> with_common(const std::vector<std::string>& rest) {
    std::vector<std::string> names = {"pandas", "numpy", "scikit-learn", "matplotlib", "seaborn"};
    names.insert(names.end(), rest.begin(), rest.end());
    return names;
}

}  // namespace

const std::vector<TemplateSet>& template_sets() {
    // A function-local static built on first use, so pointers returned by find_template stay valid
    // for the rest of the program.
    static const std::vector<TemplateSet> sets = {
        {"basic", 1, 0, with_common({"scipy"})},
        {"cv-tensorflow", 2, 1, with_common({"tensorflow", "opencv-contrib-python", "openai", "keras"})},
        {"cv-pytorch", 2, 2, with_common({"torch", "torchvision", "opencv-contrib-python", "openai"})},
        {"nlp-tensorflow", 3, 1,
         with_common({"tensorflow", "nltk", "tokenizer", "embeddings", "openai", "keras"})},
        {"nlp-pytorch", 3, 2, with_common({"torch", "nltk", "tokenizer", "embeddings", "openai"})},
        {"empty", 4, 0, {}},
    };
    return sets;
}

// Types with no second question match only with library 0, e.g. (2, 1) gives cv-tensorflow but (1,
// 1) gives null, because basic stores 0.
const TemplateSet* find_template(int project_type, int library) {
    for (const TemplateSet& set : template_sets())
        if (set.project_type == project_type && set.library == library) return &set;
    return nullptr;
}

const TemplateSet* find_template(const std::string& name) {
    for (const TemplateSet& set : template_sets())
        if (set.name == name) return &set;
    return nullptr;
}

// Only the empty name and names holding a NUL are rejected; separators and other characters pass.
bool valid_project_name(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos;
}

}  // namespace tarnwick::scaffold
