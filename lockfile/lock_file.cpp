#include "lockfile/lock_file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "platform/platform.h"

using nlohmann::json;

std::string lock_file_path() { return "./tarn.wick"; }

std::string read_file_text(std::string path) {
    std::string text;
    if (platform::read_regular_file(path, text) == platform::ReadOutcome::not_regular)
        std::cerr << "tarn.wick is not a regular file: " << path << std::endl;
    return text;
}

bool read_lock_file_quietly(std::string& text) {
    return platform::read_regular_file(lock_file_path(), text) == platform::ReadOutcome::read;
}

bool lock_file_readable() {
    switch (platform::probe_regular_file(lock_file_path())) {
    case platform::ReadOutcome::read:
        return true;
    case platform::ReadOutcome::not_regular:
        std::cerr << "tarn.wick is not a regular file: " << lock_file_path() << std::endl;
        return false;
    case platform::ReadOutcome::cannot_open:
        return false;
    }
    return false;
}

bool write_lock_file(std::string text, std::string path) {
    switch (platform::replace_file(path, text)) {
    case platform::WriteFailure::none:
        return true;
    case platform::WriteFailure::cannot_open:
        std::cerr << "Failed to open tarn.wick file for writing: " << path << std::endl;
        return false;
    case platform::WriteFailure::cannot_write:
        std::cerr << "Failed to write to tarn.wick file: " << path << std::endl;
        return false;
    }
    return false;
}

std::string current_time_text() {
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm now = platform::local_time(std::time(nullptr));
    // The day of the month always has two digits ("Dec 07"), unlike glibc's
    // ctime, so every time text is 24 characters for four-digit years.
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", weekdays[now.tm_wday % 7],
                  months[now.tm_mon % 12], now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                  now.tm_year + 1900);
    return text;
}

std::size_t nesting_depth(const json& document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const json& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

std::string serialize_lock_document(const json& document) { return document.dump(4); }

std::string new_lock_file_text() {
    json document;
    document["generated"] = current_time_text();
    document["packages"] = json::array();
    document["metadata"] = {
        {"python_version", ""}, {"platform", "windows"}, {"tarnwick_version", "1.0.0"}};
    return serialize_lock_document(document);
}

bool generate_lock_file() { return write_lock_file(new_lock_file_text(), lock_file_path()); }

bool generate_lock_file_if_absent() {
    std::string path = lock_file_path();
    switch (platform::create_file_exclusive(path, new_lock_file_text())) {
    case platform::CreateOutcome::created:
        return true;
    case platform::CreateOutcome::already_exists:
        // Another process may have created it a moment ago; a file that is
        // there but cannot be read is never replaced.
        if (!read_file_text(path).empty()) return true;
        std::cerr << "Failed to open tarn.wick file for writing: " << path << std::endl;
        return false;
    case platform::CreateOutcome::failed:
        std::cerr << "Failed to open tarn.wick file for writing: " << path << std::endl;
        return false;
    }
    return false;
}
