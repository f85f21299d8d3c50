/*
 * Asks the user which template to use and installs its packages. choose_template reads the project
 * type and, for types 2 and 3 only, the library, then looks up the pair in the template table. Any
 * unreadable answer or unknown pair ends the process with -1 after removing the empty project
 * directory. install_template then installs the chosen list, or returns at once when it is empty.
 */
#include <iostream>
#include <string>
#include <vector>

#include "core/tarnwick.h"
#include "platform/platform.h"
#include "scaffold/scaffold.h"

namespace {

std::vector<std::string> with_common(const std::vector<std::string>& rest) {
    std::vector<std::string> names = {"pandas", "numpy", "scikit-learn", "matplotlib", "seaborn"};
    names.insert(names.end(), rest.begin(), rest.end());
    return names;
}

// One whole number from standard input; false when none can be read,
// including at the end of input.
bool read_answer(int& answer) {
    // Error flags from earlier reads are reset first; text that is not a number stays in the
    // stream, and the caller ends on that failure anyway.
    std::cin.clear();
    return static_cast<bool>(std::cin >> answer);
}

[[noreturn]] void end_on_invalid_answer() {
    std::cout << "Invalid option chosen, ending operations" << std::endl;
    // current_project goes to remove_empty_directory before the process exits with -1.
    platform::remove_empty_directory(current_project);
    platform::exit_process(-1);
}

}  // namespace

const std::vector<TemplateSet>& template_sets() {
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

void TarnWick::choose_template() {
    std::cout << "What type of project do you want?\n1) Basic\n2) Computer Vision\n3) NLP\n4) Empty"
              << std::endl;
    int project_type = 0;
    if (!read_answer(project_type)) end_on_invalid_answer();
    int library = 0;
    // Other types keep library 0, which matches the basic and empty rows; an answer such as 5
    // looks up (5, 0), finds nothing and ends.
    if (project_type == 2 || project_type == 3) {
        std::cout << "With Which library you want to make this project?\n1) TensorFlow\t2) PyTorch\n"
                  << std::endl;
        if (!read_answer(library) || (library != 1 && library != 2)) end_on_invalid_answer();
    }
    const TemplateSet* chosen = find_template(project_type, library);
    // end_on_invalid_answer never returns, so chosen is not used when null.
    if (!chosen) end_on_invalid_answer();
    install_template(chosen->packages);
}

void TarnWick::install_template(const std::vector<std::string>& packages) {
    // The empty template installs nothing and makes no request.
    if (packages.empty()) return;
    // A failed install prints a message and ends the process with -1.
    if (!install_packages(packages)) {
        std::cout << "Error installing Packages" << std::endl;
        platform::exit_process(-1);
    }
}
