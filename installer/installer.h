// Installing wheels into an environment: unpacking them once into a shared
// cache keyed by the wheel's sha256, linking their files from there into an
// environment's folders, and listing and removing installed distributions
// by their RECORD. Nothing of a package runs while it is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::installer {

// Empty `error` means success; otherwise a message that names the package
// and the member or path at fault.
struct Status {
    std::string error;
    bool ok() const { return error.empty(); }
};

template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    static Result success(T v) { return Result{std::move(v), {}}; }
    static Result failure(std::string message) { return Result{std::nullopt, std::move(message)}; }
};

// Where an environment keeps each kind of installed file, as its
// interpreter's sysconfig reports them, and the interpreter that scripts
// start with.
struct Scheme {
    std::string purelib;
    std::string platlib;
    std::string scripts;
    std::string headers;  // the package's own header folder
    std::string data;     // the environment's prefix
    std::string interpreter;
};

enum class LinkMode {
    hardlink_or_copy,  // hard links from the cache, copies across file systems
    copy,
};

struct InstallOptions {
    LinkMode link_mode = LinkMode::hardlink_or_copy;
    // The shared cache root; wheels-v1/<sha256>/ below it holds unpacked
    // wheels. Empty: a wheel file is unpacked into a temporary folder that is
    // removed afterwards.
    std::string cache_root;
    // Written as the distribution's direct_url.json when set (installs from
    // a URL or a local path, never from an index).
    std::string direct_url_json;
    // The wheel file's sha256 as the lock records it: a mismatch refuses the
    // wheel, and a cache entry of that hash is used without reading the file.
    std::string expected_sha256;
};

// One line of a RECORD file.
struct RecordEntry {
    std::string path;
    std::string hash;  // "sha256=<urlsafe base64, no padding>", or empty
    std::string size;  // decimal, or empty
};

struct InstalledDistribution {
    std::string name;             // as the distribution spells it
    std::string normalized_name;  // lower case, runs of "-_." as one "-"
    std::string version;
    std::string dist_info;        // absolute path of the .dist-info folder
    std::string installer;        // contents of INSTALLER, trimmed
    std::vector<RecordEntry> files;
};

// A wheel unpacked in the cache.
struct UnpackedWheel {
    std::string root;       // <cache>/wheels-v1/<sha256>
    std::string sha256;     // of the wheel file, lower-case hex
    std::string name;
    std::string version;
};

// The lower-case hex sha256 of a file's contents.
Result<std::string> file_sha256(const std::string& file);

// Checks a file's sha256 against `expected_hex` (either case).
Status verify_sha256(const std::string& file, const std::string& expected_hex);


// Memory that unpacking keeps from one wheel to the next on one thread:
// fresh buffers for every wheel would cost a page fault for each page they
// touch. One object serves one thread at a time.
class UnpackBuffers {
public:
    UnpackBuffers();
    ~UnpackBuffers();
    UnpackBuffers(const UnpackBuffers&) = delete;
    UnpackBuffers& operator=(const UnpackBuffers&) = delete;

    struct Parts;
    Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Whether <cache_root>/wheels-v1/ holds the wheel of that sha256 unpacked
// (a hash that is not 64 hex digits names no entry).
bool has_unpacked_wheel(const std::string& cache_root, const std::string& sha256);

// Unpacks `wheel_file` into <cache_root>/wheels-v1/<sha256>/ unless that
// entry exists already. Every member name is checked before anything is
// written; the files are written to a staging folder, checked against the
// wheel's RECORD and renamed into place, so the entry is whole or absent.
// When `expected_sha256` is given, a wheel whose hash differs is refused.
// `hash_verified`: the caller already checked the file against
// `expected_sha256` (a download hashed on its way in), so the file is not
// hashed again and its members are not checked against RECORD (their CRCs
// still are).
Result<UnpackedWheel> unpack_wheel_to_cache(const std::string& wheel_file,
                                            const std::string& cache_root,
                                            const std::string& expected_sha256 = "",
                                            bool hash_verified = false,
                                            UnpackBuffers* buffers = nullptr);

// The same for a wheel held in memory (`label` names it in messages) whose
// bytes the caller checked against `sha256` as they arrived.
Result<UnpackedWheel> unpack_wheel_bytes_to_cache(const std::string& bytes, const std::string& label,
                                                  const std::string& cache_root, const std::string& sha256,
                                                  UnpackBuffers* buffers = nullptr);

// Installs a wheel (a .whl file, or a tree made by unpack_wheel_to_cache)
// into the environment described by `scheme`, replacing any installed
// distribution of the same name first. Each destination's entries are built
// in a staging folder beside them and renamed into place, the .dist-info
// folder last, so the distribution appears whole or not at all.
Result<InstalledDistribution> install_wheel(const std::string& wheel, const Scheme& scheme,
                                            const InstallOptions& options);

// The distributions installed in `site_packages`, sorted by normalized name.
Result<std::vector<InstalledDistribution>> list_installed(const std::string& site_packages);

// The distributions of that name (compared normalized) in `site_packages`;
// only their own .dist-info folders are read.
Result<std::vector<InstalledDistribution>> find_installed(const std::string& site_packages,
                                                         const std::string& name);

// Removes the files the distribution's RECORD lists, then the folders that
// became empty, then its .dist-info folder. A listed path outside the
// scheme's folders refuses the whole removal before anything is removed.
Status uninstall(const InstalledDistribution& distribution, const Scheme& scheme);

}  // namespace tarnwick::installer
