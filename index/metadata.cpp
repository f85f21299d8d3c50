/*
 * Reads package metadata documents without building the whole JSON tree. parse_metadata tries
 * fast_scan_metadata first; when that declines, it runs nlohmann's SAX parser with a
 * MetadataFilter. The filter tracks nesting depth and builds only the values under the top-level
 * `version`, `info.version` and `info.requires_dist` keys. read_version and read_dependencies turn
 * the resulting MetadataFields into a version or a list of dependency names, and report parse or
 * type errors as a problem text. read_dependencies uses dependency_name and marker_uses_extra to
 * filter each requirement string.
 */
#include "index/metadata.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "index/fast_scan.h"

using nlohmann::json;

namespace tarnwick::index {
namespace {

// A SAX receiver for nlohmann's parser that follows the document's nesting
// and builds only the values it was asked to keep.
struct MetadataFilter {
    // Receives every flag and kept value during sax_parse, so it must outlive the filter.
    MetadataFields& fields;
    // Outside kept values, 1 means the root is open and 2 means a direct member of the root is
    // open, which is where the `info` object sits.
    int depth = 0;                   // containers open outside a kept value
    bool info_open = false;          // the `info` object is open at depth 2
    bool info_value_next = false;    // the next value is the one of `info`
    // Points into `fields` (version, info_version or requires_dist). key() sets it and place()
    // clears it, so only the value right after a wanted key is kept.
    json* keep_next = nullptr;       // where the next value is to be kept
    // Values always go to the innermost open container. An array is therefore grown only after the
    // element this stack pointed to has closed, so no pointer left on the stack is invalidated by
    // a reallocation.
    std::vector<json*> building;     // containers open inside a kept value
    json* member_slot = nullptr;     // the member of building.back() awaiting its value

    explicit MetadataFilter(MetadataFields& target) : fields(target) {}

    // Places a finished value inside the kept value being built, or as the
    // kept value itself. Returns false when the value is not kept.
    json* place(json&& value) {
        // Inside a kept value, arrays get the value appended and objects get it in the slot key()
        // just made, so a repeated member key overwrites the earlier value.
        if (!building.empty()) {
            json& container = *building.back();
            if (container.is_array()) {
                container.push_back(std::move(value));
                return &container.back();
            }
            *member_slot = std::move(value);
            return member_slot;
        }
        if (keep_next) {
            json* slot = keep_next;
            *slot = std::move(value);
            keep_next = nullptr;
            return slot;
        }
        // Nothing is moved from `value` on this path, so open() can still inspect the container it
        // passed in.
        return nullptr;
    }

    bool scalar(json&& value) {
        // A scalar where `info` was expected ends that expectation and leaves info_is_object
        // false, so read_version reports no version.
        if (!place(std::move(value)) && info_value_next) info_value_next = false;
        return true;
    }

    bool open(json&& empty_container) {
        // A kept container is pushed so that its contents get built; any other container only
        // changes depth.
        if (json* slot = place(std::move(empty_container))) {
            building.push_back(slot);
            return true;
        }
        ++depth;
        // Only the root's kind is recorded here. When it is not an object, no root key ever
        // matches, and therefore neither does any key of `info`.
        if (depth == 1) fields.is_object = empty_container.is_object();
        if (info_value_next) {
            info_value_next = false;
            fields.info_is_object = empty_container.is_object();
            // An array `info` counts as present but not an object, and its contents are not
            // searched.
            info_open = fields.info_is_object;
        }
        return true;
    }

    bool close() {
        if (!building.empty()) {
            building.pop_back();
            return true;
        }
        // Closing any direct member of the root ends `info`; for other members, info_open was
        // already false.
        if (depth == 2) info_open = false;
        --depth;
        return true;
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
    bool string(json::string_t& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t& value) { return scalar(json(json::binary_t(std::move(value)))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (!building.empty()) {
            // operator[] on an object adds a missing member as null, so the slot exists before its
            // value arrives.
            member_slot = &(*building.back())[name];
            return true;
        }
        // A repeated key replaces the earlier value, as in a full parse.
        if (depth == 1 && fields.is_object) {
            // Resetting every info field makes a later `info` key start from nothing. For example,
            // {"info":{"version":"1"},"info":3} ends with has_info true and info_is_object false.
            if (name == "info") {
                fields.has_info = true;
                fields.info_is_object = false;
                fields.info_has_version = false;
                fields.info_version = nullptr;
                fields.info_has_requires_dist = false;
                fields.requires_dist = nullptr;
                info_value_next = true;
            } else if (name == "version") {
                fields.has_version = true;
                keep_next = &fields.version;
            }
        } else if (depth == 2 && info_open) {
            if (name == "version") {
                fields.info_has_version = true;
                keep_next = &fields.info_version;
            } else if (name == "requires_dist") {
                fields.info_has_requires_dist = true;
                keep_next = &fields.requires_dist;
            }
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Rethrowing the parser's own exception makes sax_parse fail with the same
        // json::parse_error a full parse would raise.
        throw error;
    }
};

}  // namespace

MetadataFields parse_metadata(const std::string& text) {
    MetadataFields quick;
    // The SAX pass uses a separate `fields`, so nothing that fast_scan_metadata wrote into `quick`
    // before declining reaches the result.
    if (tarnwick::index::fast_scan_metadata(text, quick)) return quick;
    MetadataFields fields;
    MetadataFilter filter(fields);
    json::sax_parse(text, &filter);
    return fields;
}

namespace {

bool is_name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Letters, digits and '_' only, so `python_version` is one word and `extra==` ends at the '='.
bool is_identifier_character(char c) { return is_name_character(c) && c != '.' && c != '-'; }

}  // namespace

std::string dependency_name(const std::string& specifier) {
    // A specifier that starts with a space or a bracket gives "", which read_dependencies skips.
    std::size_t end = 0;
    while (end < specifier.size() && is_name_character(specifier[end])) ++end;
    return specifier.substr(0, end);
}

bool marker_uses_extra(const std::string& specifier) {
    // Only the first ';' starts the marker; with no ';' there is no marker, so "alpha>=1" gives
    // false.
    std::size_t semicolon = specifier.find(';');
    if (semicolon == std::string::npos) return false;
    // The marker's words outside quoted strings: "extra" must be the whole
    // variable name, so "extras" or a quoted 'extra' value does not count.
    char quote = 0;
    std::size_t i = semicolon + 1;
    while (i < specifier.size()) {
        char c = specifier[i];
        // Inside quotes, only the matching quote ends the string, so an unclosed quote hides the
        // rest of the marker.
        if (quote) {
            if (c == quote) quote = 0;
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
            ++i;
        } else if (is_identifier_character(c)) {
            std::size_t start = i;
            while (i < specifier.size() && is_identifier_character(specifier[i])) ++i;
            // compare returns 0 only when length and text both match. "beta; extra == 'socks'"
            // contains the word extra and gives true; "beta; python_version < '3.8'" has only the
            // word python_version and gives false.
            if (specifier.compare(start, i - start, "extra") == 0) return true;
        } else {
            ++i;
        }
    }
    return false;
}

VersionLookup read_version(const std::string& reply) {
    VersionLookup lookup;
    // An empty reply yields neither a version nor a problem.
    if (reply.empty()) return lookup;
    const char* no_version = "error retrieving version. Retry or report an issue on GitHub.";
    try {
        MetadataFields document = parse_metadata(reply);
        // `info` wins whenever it is present. An `info` that is not an object, or that lacks
        // `version`, is reported as a problem even when a top-level `version` exists.
        if (document.is_object && document.has_info) {
            if (document.info_is_object && document.info_has_version)
                lookup.version = document.info_version.get<std::string>();
            else
                lookup.problem = no_version;
        } else if (document.is_object && document.has_version) {
            // The top-level `version` is used only when the document has no `info` at all.
            lookup.version = document.version.get<std::string>();
        } else {
            lookup.problem = no_version;
        }
    } catch (const json::exception& error) {
        lookup.problem = std::string("error parsing json: ") + error.what();
    } catch (const std::exception& error) {
        lookup.problem = error.what();
    }
    return lookup;
}

DependencyLookup read_dependencies(const std::string& name, const std::string& reply) {
    DependencyLookup lookup;
    std::vector<std::string>& names = lookup.names;
    // An empty reply gives no names, no problem and complete false.
    if (reply.empty()) return lookup;
    try {
        MetadataFields document = parse_metadata(reply);
        if (!(document.is_object && document.has_info && document.info_is_object &&
              document.info_has_requires_dist)) {
            lookup.problem = "Error finding package version";
            return lookup;
        }
        // A null requires_dist has no elements, so the lookup completes with no names.
        for (const json& element : document.requires_dist) {
            if (element.is_null()) continue;
            // An entry that is not a string throws json::type_error. The catch below keeps the
            // names gathered so far and leaves complete false.
            std::string specifier = element.get<std::string>();
            // Requirements of optional features are not followed.
            if (marker_uses_extra(specifier)) continue;
            std::string dependency = dependency_name(specifier);
            // The first occurrence wins: "alpha>=1" followed by "alpha<3" yields a single "alpha".
            if (dependency.empty() ||
                std::find(names.begin(), names.end(), dependency) != names.end())
                continue;
            names.push_back(dependency);
        }
        lookup.complete = true;
    } catch (const json::exception& error) {
        // Only JSON errors are caught here; any other exception from parse_metadata reaches the
        // caller.
        lookup.problem = "Error parsing dependencies for " + name + ": " + error.what();
    }
    return lookup;
}

// Both helpers drop the problem text, so an empty string or list alone cannot tell failure from a
// genuine absence.
std::string version_from_reply(const std::string& reply) { return read_version(reply).version; }

std::vector<std::string> dependencies_from_reply(const std::string& name, const std::string& reply) {
    return read_dependencies(name, reply).names;
}

}  // namespace tarnwick::index
