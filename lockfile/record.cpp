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

// The first entry recording `name`, or null. Entries that are not objects
// or have no name match nothing.
json* recorded_entry(json& document, const std::string& name) {
    if (!document.is_object()) return nullptr;
    auto packages = document.find("packages");
    if (packages == document.end() || !packages->is_array()) return nullptr;
    json* found = nullptr;
    for (json& entry : *packages) {
        if (!entry.is_object()) continue;
        auto recorded = entry.find("name");
        if (recorded == entry.end() || !recorded->is_string() || *recorded != name) continue;
        // An entry with a version wins over one left without a version.
        auto version = entry.find("version");
        if (version != entry.end() && version->is_string() && !version->get<std::string>().empty())
            return &entry;
        if (!found) found = &entry;
    }
    return found;
}

bool has_version(const json& entry) {
    auto version = entry.find("version");
    return version != entry.end() && version->is_string() && !version->get<std::string>().empty();
}

}  // namespace

RecordedState recorded_state(const std::string& name) {
    std::string text;
    if (!read_lock_file_quietly(text)) return RecordedState::absent;
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return RecordedState::absent;
    const json* entry = recorded_entry(document, name);
    if (!entry) return RecordedState::absent;
    return has_version(*entry) ? RecordedState::with_version : RecordedState::without_version;
}

RecordOutcome record_package(Package package) {
    const std::string path = lock_file_path();
    // Other processes recording into the same file wait here, so that each
    // re-read, append and write sees the previous writer's result.
    platform::FileLock lock = platform::lock_file(path);
    if (lock.held()) platform::remove_abandoned_temporaries(path);
    std::string text = read_file_text(path);
    if (text.empty()) {
        std::cerr << "Error reading tarn.wick file" << std::endl;
        return RecordOutcome::failed;
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        // Never hold the lock while waiting for the user.
        lock = platform::FileLock();
        if (!user_agrees_to_regenerate(error)) return RecordOutcome::failed;
        if (!generate_lock_file()) {
            std::cerr << "Error generating tarn.wick file" << std::endl;
            return RecordOutcome::failed;
        }
        lock = platform::lock_file(path);
        document = json::parse(read_file_text(path));
    }
    // Another process may have recorded the name since it was looked for.
    json* earlier = recorded_entry(document, package.name);
    if (earlier && has_version(*earlier)) return RecordOutcome::already_recorded;
    if (document.is_null() || (document.is_object() && !document.contains("packages")))
        document["packages"] = json::array();
    // An entry left without a version by an earlier failed lookup is
    // repaired in place instead of being followed by a second entry.
    if (earlier)
        *earlier = package_entry(package);
    else
        document["packages"].push_back(package_entry(package));
    // The serializer recurses once per level; a document nested deeper than
    // any lock file needs would overflow the stack instead of being written.
    if (nesting_depth(document) > max_lock_file_depth) {
        std::cerr << "tarn.wick is nested more than " << max_lock_file_depth
                  << " levels deep and cannot be rewritten: " << path << std::endl;
        return RecordOutcome::failed;
    }
    return write_lock_file(serialize_lock_document(document), path) ? RecordOutcome::recorded
                                                                   : RecordOutcome::failed;
}

bool TarnWick::add_to_lock_file(std::string name) {
    if (lock_file_readable()) {
        std::cout << "tarn.wick file found, updating file" << std::endl;
    } else {
        std::cout << "tarn.wick file not found, generating a new one" << std::endl;
        if (!generate_lock_file_if_absent())
            std::cout << "Error generating new tarn.wick file" << std::endl;
    }

    // A name recorded without a version (by an older release after a failed
    // lookup) counts as missing, so that it is looked up and repaired.
    if (is_installed(name) && recorded_state(name) == RecordedState::with_version) {
        std::cout << "Package already installed" << std::endl;
        return true;
    }

    std::string text = read_file_text(lock_file_path());
    try {
        json document = json::parse(text);
        if (document.is_object() && document.contains("packages")) {
            RecordLookup lookup = lookup_record(name);
            Package& package = lookup.package;
            if (package.name.empty() && package.version.empty())
                std::cerr << "Error finding information about " << name << std::endl;
            // Only a complete lookup is recorded: an entry without a version
            // or with a partial dependency list would pass for installed.
            if (!lookup.complete) return false;
            package.installDate = current_time_text();
            switch (record_package(package)) {
            case RecordOutcome::recorded:
                return true;
            case RecordOutcome::already_recorded:
                std::cout << "Package already installed" << std::endl;
                return true;
            case RecordOutcome::failed:
                return false;
            }
        }
    } catch (const json::exception& error) {
        std::cerr << "Error parsing JSON" << error.what() << std::endl;
    }
    return false;
}
