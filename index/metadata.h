#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::index {

// The parts of a package's metadata document that TarnWick reads. The
// presence flags mirror what a full parse of the document would show.
struct MetadataFields {
    bool is_object = false;
    bool has_info = false;
    bool info_is_object = false;
    bool info_has_version = false;
    nlohmann::json info_version;
    bool info_has_requires_dist = false;
    nlohmann::json requires_dist;
    bool has_version = false;
    nlohmann::json version;
};

// Parses a metadata document keeping only `info` -> `version`,
// `info` -> `requires_dist` and the top-level `version`. Documents of many
// megabytes are mostly release listings, which are skipped instead of being
// built. Invalid JSON raises the same parse errors as a full parse.
MetadataFields parse_metadata(const std::string& text);

// The package name at the start of a dependency specifier: the leading run
// of characters a package name may hold (ASCII letters, digits, ".", "-",
// "_"), so "alpha~=1.0", "alpha[socks]>=2" and "alpha @ https://..." all
// give "alpha".
std::string dependency_name(const std::string& specifier);

// Whether the specifier's environment marker (the text after ";") uses the
// `extra` variable, i.e. the requirement belongs to an optional feature.
bool marker_uses_extra(const std::string& specifier);

// The latest version a metadata reply names. When there is none, `problem`
// holds the line that explains why (empty for an empty reply, which gives
// "" silently).
struct VersionLookup {
    std::string version;
    std::string problem;
};
VersionLookup read_version(const std::string& reply);

// The dependency names a metadata reply lists, in first-seen order without
// duplicates; requirements of optional features are left out. A problem
// gives the names collected so far, the line that explains it, and
// `complete` false: also an empty reply (the transfer failed) is incomplete.
struct DependencyLookup {
    std::vector<std::string> names;
    bool complete = false;
    std::string problem;
};
DependencyLookup read_dependencies(const std::string& name, const std::string& reply);

// The two lookups without their explanations.
std::string version_from_reply(const std::string& reply);
std::vector<std::string> dependencies_from_reply(const std::string& name, const std::string& reply);

}  // namespace tarnwick::index

