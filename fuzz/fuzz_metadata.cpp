// A metadata document to its version and dependency names, with the
// filtering parse checked against a full parse of the same text: the quick
// pass must accept exactly the documents the library accepts and read the
// same values from them.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "index/fast_scan.h"
#include "index/metadata.h"

using nlohmann::json;

namespace {

// Kept values compared by their text, so that a number of another kind
// (1 against 1.0) counts as a difference.
bool same(const json& kept, const json& full) { return kept.dump() == full.dump(); }

void check_against_full_parse(const std::string& text) {
    std::string full_error, filtered_error;
    json full;
    tarnwick::index::MetadataFields fields;
    try { full = json::parse(text); } catch (const json::exception& e) { full_error = e.what(); }
    try { fields = tarnwick::index::parse_metadata(text); } catch (const json::exception& e) { filtered_error = e.what(); }
    if (full_error != filtered_error) __builtin_trap();
    tarnwick::index::MetadataFields quick;
    if (tarnwick::index::fast_scan_metadata(text, quick) != full_error.empty()) __builtin_trap();
    if (!full_error.empty()) return;

    bool is_object = full.is_object();
    if (fields.is_object != is_object) __builtin_trap();
    if (!is_object) return;
    if (fields.has_info != full.contains("info")) __builtin_trap();
    if (fields.has_version != full.contains("version")) __builtin_trap();
    if (fields.has_version && !same(fields.version, full["version"])) __builtin_trap();
    if (!fields.has_info) return;
    const json& info = full["info"];
    if (fields.info_is_object != info.is_object()) __builtin_trap();
    if (!info.is_object()) return;
    if (fields.info_has_version != info.contains("version")) __builtin_trap();
    if (fields.info_has_version && !same(fields.info_version, info["version"])) __builtin_trap();
    if (fields.info_has_requires_dist != info.contains("requires_dist")) __builtin_trap();
    if (fields.info_has_requires_dist && !same(fields.requires_dist, info["requires_dist"])) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    check_against_full_parse(text);
    tarnwick::index::version_from_reply(text);
    std::vector<std::string> names = tarnwick::index::dependencies_from_reply("fuzz", text);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty() || names[i].find_first_of(" (;><=") != std::string::npos) __builtin_trap();
        for (std::size_t j = 0; j < i; ++j)
            if (names[i] == names[j]) __builtin_trap();
    }
    return 0;
}
