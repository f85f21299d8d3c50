// The standard Python lock file, pylock.toml (lock-version 1.0): the
// resolution that installers read, written beside tarn.wick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::lockfile {

// One distribution file of a locked release.
struct PylockFile {
    std::string name;         // the file name, e.g. "numpy-2.1.0-cp311-...whl"
    std::string url;
    std::optional<std::int64_t> size;
    std::string sha256;       // lower-case hex
    std::string upload_time;  // RFC 3339 in UTC ("2024-08-26T14:12:01Z"), or ""
};

struct PylockPackage {
    std::string name;  // normalised project name
    std::string version;
    std::string index;            // the simple-API address the files came from
    std::string requires_python;  // the release's, or ""
    std::vector<std::string> dependencies;  // names of the locked packages it needs
    std::vector<PylockFile> wheels;
    std::optional<PylockFile> sdist;
};

struct Pylock {
    std::string requires_python;  // the range the resolution was made for
    std::string created_by = "tarnwick";
    std::vector<PylockPackage> packages;
    // What the resolution was made from, so a later run can tell whether it
    // still applies: the target interpreter and the project's requirements.
    std::string target_python;
    std::string target_platform;
    std::vector<std::string> requirements;
};

// `text` as a TOML string value: a plain basic string where nothing needs
// escaping, else the form toml++ picks (a literal string keeps the quotes of
// a marker readable).
std::string toml_string(const std::string& text);

// The file's text: keys in the order the format lists them, packages sorted by
// name, files by name, so that a re-lock with the same result gives the same
// bytes.
std::string render_pylock(const Pylock& lock);

struct PylockParse {
    std::optional<Pylock> lock;
    std::string error;  // set when `lock` is empty
};

// Reads a pylock.toml text; packages without a name or version, or files
// without a URL or a sha256 hash, are refused with a message naming them.
PylockParse parse_pylock(const std::string& text);

}  // namespace tarnwick::lockfile
