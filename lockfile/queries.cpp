#include <iostream>

#include "core/tarnwick.h"
#include "lockfile/lock_file.h"

using nlohmann::json;

namespace {

// The entry as an object; any other JSON type raises the library's own
// operator[] type error, which the queries report.
const json& entry_object(const json& entry) {
    if (!entry.is_object()) (void)entry["name"];
    return entry;
}

// A member read as text; a member the entry lacks reads as "".
std::string text_member(const json& entry, const char* key) {
    auto member = entry.find(key);
    return member == entry.end() ? std::string() : member->get<std::string>();
}

}  // namespace

bool TarnWick::is_installed(std::string name) {
    std::string text = read_file_text(lock_file_path());
    if (text.empty()) {
        std::cerr << "Error reading tarn.wick file" << std::endl;
        return false;
    }
    try {
        json document = json::parse(text);
        if (document.is_object() && document.contains("packages")) {
            const json wanted = name;
            for (const json& element : document["packages"]) {
                const json& entry = entry_object(element);
                auto recorded = entry.find("name");
                // An entry without a name matches nothing.
                if (recorded != entry.end() && *recorded == wanted) return true;
            }
            return false;
        }
        std::cout << "No packages installed in tarn.wick file." << std::endl;
    } catch (const json::exception& error) {
        std::cerr << "Error reading json object: " << error.what() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "Error finding " << name << "in tarn.wick file: " << error.what() << std::endl;
    }
    return false;
}

void TarnWick::load_installed_packages() {
    installedPackages.clear();
    try {
        json document = json::parse(read_file_text(lock_file_path()));
        if (!(document.is_object() && document.contains("packages"))) {
            std::cout << "No packages found in tarn.wick file." << std::endl;
            return;
        }
        for (const json& element : document["packages"]) {
            const json& entry = entry_object(element);
            // An entry without a name is not a package record: it is passed
            // over. Other missing members read as empty.
            if (!entry.contains("name")) continue;
            Package package;
            package.name = text_member(entry, "name");
            package.source = text_member(entry, "source");
            package.installDate = text_member(entry, "install_date");
            package.version = text_member(entry, "version");
            auto dependencies = entry.find("dependencies");
            if (dependencies != entry.end()) {
                for (const json& dependency : *dependencies)
                    package.dependencies.push_back(dependency.get<std::string>());
            }
            installedPackages.push_back(std::move(package));
        }
    } catch (const json::exception& error) {
        std::cerr << "Error reading json object: " << error.what() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "Error finding packages in tarn.wick file: " << error.what() << std::endl;
    }
}

std::vector<Package> TarnWick::get_installed_packages() {
    load_installed_packages();
    return installedPackages;
}
