#include <iostream>
#include <string>
#include <vector>

#include "core/tarnwick.h"
#include "platform/platform.h"
#include "scaffold/scaffold.h"

namespace {

const std::vector<std::string> common_packages = {"pandas", "numpy", "scikit-learn",
                                                  "matplotlib", "seaborn"};

std::vector<std::string> with_common(const std::vector<std::string>& rest) {
    std::vector<std::string> names = common_packages;
    names.insert(names.end(), rest.begin(), rest.end());
    return names;
}

// One whole number from standard input; false when none can be read,
// including at the end of input.
bool read_answer(int& answer) {
    std::cin.clear();
    return static_cast<bool>(std::cin >> answer);
}

[[noreturn]] void end_on_invalid_answer() {
    std::cout << "Invalid option chosen, ending operations" << std::endl;
    platform::remove_empty_directory(current_project);
    platform::exit_process(-1);
}

}  // namespace

void TarnWick::choose_template() {
    std::cout << "What type of project do you want?\n1) Basic\n2) Computer Vision\n3) NLP\n4) Empty"
              << std::endl;
    int project_type = 0;
    if (!read_answer(project_type)) end_on_invalid_answer();

    std::vector<std::string> packages;
    if (project_type == 1) {
        packages = with_common({"scipy"});
    } else if (project_type == 2 || project_type == 3) {
        std::cout << "With Which library you want to make this project?\n1) TensorFlow\t2) PyTorch\n"
                  << std::endl;
        int library = 0;
        if (!read_answer(library) || (library != 1 && library != 2)) end_on_invalid_answer();
        bool tensorflow = library == 1;
        if (project_type == 2) {
            packages = tensorflow ? with_common({"tensorflow", "opencv-contrib-python", "openai", "keras"})
                                  : with_common({"torch", "torchvision", "opencv-contrib-python", "openai"});
        } else {
            packages = tensorflow
                           ? with_common({"tensorflow", "nltk", "tokenizer", "embeddings", "openai", "keras"})
                           : with_common({"torch", "nltk", "tokenizer", "embeddings", "openai"});
        }
    } else if (project_type == 4) {
        return;
    } else {
        end_on_invalid_answer();
    }

    if (!install_packages(packages)) {
        std::cout << "Error installing Packages" << std::endl;
        platform::exit_process(-1);
    }
}
