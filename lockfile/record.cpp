#include <iostream>

#include "core/tarnwick.h"
#include "lockfile/lock_file.h"
#include "platform/platform.h"

using nlohmann::json;

namespace {

json package_entry(const Package& package) {
    return json{{"name", package.name},
                {"version", package.version},
                {"source", package.source},
                {"install_date", package.installDate},
                {"dependencies", package.dependencies}};
}

// Asks on the console whether an unreadable lock file may be replaced by a
// fresh one; only the answer "y" agrees.
bool user_agrees_to_regenerate(const json::exception& error) {
    std::cerr << "Error reading JSON in tarn.wick:" << error.what() << "\n"
              << "Regenerate? y/n: " << std::flush;
    std::string answer;
    std::cin.clear();
    std::cin >> answer;
    return answer == "y";
}

}  // namespace

bool record_package(Package package) {
    const std::string path = lock_file_path();
    // Other processes recording into the same file wait here, so that each
    // re-read, append and write sees the previous writer's result.
    platform::FileLock lock = platform::lock_file(path);
    std::string text = read_file_text(path);
    if (text.empty()) {
        std::cerr << "Error reading tarn.wick file" << std::endl;
        return false;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        // Never hold the lock while waiting for the user.
        lock = platform::FileLock();
        if (!user_agrees_to_regenerate(error)) return false;
        if (!generate_lock_file()) {
            std::cerr << "Error generating tarn.wick file" << std::endl;
            return false;
        }
        lock = platform::lock_file(path);
        document = json::parse(read_file_text(path));
    }
    if (document.is_null() || (document.is_object() && !document.contains("packages")))
        document["packages"] = json::array();
    document["packages"].push_back(package_entry(package));
    // The serializer recurses once per level; a document nested deeper than
    // any lock file needs would overflow the stack instead of being written.
    if (nesting_depth(document) > max_lock_file_depth) {
        std::cerr << "tarn.wick is nested more than " << max_lock_file_depth
                  << " levels deep and cannot be rewritten: " << path << std::endl;
        return false;
    }
    return write_lock_file(serialize_lock_document(document), path);
}

bool TarnWick::add_to_lock_file(std::string name) {
    if (lock_file_readable()) {
        std::cout << "tarn.wick file found, updating file" << std::endl;
    } else {
        std::cout << "tarn.wick file not found, generating a new one" << std::endl;
        if (!generate_lock_file_if_absent())
            std::cout << "Error generating new tarn.wick file" << std::endl;
    }

    if (is_installed(name)) {
        std::cout << "Package already installed" << std::endl;
        return true;
    }

    std::string text = read_file_text(lock_file_path());
    try {
        json document = json::parse(text);
        if (document.is_object() && document.contains("packages")) {
            Package package = get_info(name);
            if (package.name.empty() && package.version.empty())
                std::cerr << "Error finding information about " << name << std::endl;
            package.installDate = current_time_text();
            return record_package(package);
        }
    } catch (const json::exception& error) {
        std::cerr << "Error parsing JSON" << error.what() << std::endl;
    }
    return true;
}
