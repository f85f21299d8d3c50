// Installing an unpacked wheel into an environment. Every file is first
// put into a staging folder inside the folder it is destined for (so the
// final moves are renames on one file system), then the staged entries are
// moved into place, the .dist-info folder last: until that last rename the
// distribution is not installed, and a re-run replaces what got through.

#include <map>
#include <set>

#include "installer/installer.h"
#include "installer/scripts.h"
#include "installer/unpacked_tree.h"
#include "installer/wheel_parts.h"
#include "platform/filesystem.h"
#include "requirements/requirements.h"

namespace tarnwick::installer {

using namespace detail;
namespace fs = tarnwick::platform;

namespace {

// A parsed unpacked wheel; record maps each member path to its RECORD hash and size.
struct Wheel {
    std::string root;  // the unpacked tree
    std::string name, version;
    std::string dist_info;    // folder name
    std::string data_folder;  // "<name>-<version>.data"
    bool root_is_purelib = true;
    std::map<std::string, RecordEntry> record;  // by member path
};

// One staging folder per destination folder, created on first use.
class Staging {
public:
    // label prefixes every error message this object returns.
    explicit Staging(std::string label) : label_(std::move(label)) {}
    // Removes every staging folder with whatever is still in it, on success or failure. On success
    // only what move_into_place left behind is there.
    ~Staging() {
        for (const auto& [root, staging] : folders_) fs::remove_tree(staging);
    }

    // Creates the destination root first and then a staging folder inside it, so the later moves
    // stay on one file system. The result is cached by the exact root string, which is why callers
    // pass normalized roots.
    Status folder_for(const std::string& root, std::string& staging) {
        auto found = folders_.find(root);
        if (found != folders_.end()) {
            staging = found->second;
            return {};
        }
        fs::FsStatus made = fs::make_directories(root);
        if (!made.ok()) return {label_ + ": " + made.error};
        Status status = make_staging_folder(root, ".tarnwick-staging-", staging);
        if (!status.ok()) return {label_ + ": " + status.error};
        folders_.emplace(root, staging);
        return {};
    }

    const std::map<std::string, std::string>& folders() const { return folders_; }

private:
    std::string label_;
    std::map<std::string, std::string> folders_;  // destination root -> staging
};

struct Planned {
    std::string root;      // destination folder (a scheme entry)
    std::string relative;  // path below it
};

// "a/b/c.py" gives "a/b", and a name with no slash gives "".
std::string parent_folder(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Derives the dist-info and .data folder names from describe_tree's name and version. Only the
// exact value "true" for Root-Is-Purelib selects purelib. A path listed twice in RECORD keeps its
// last entry.
Status read_wheel(const std::string& root, Wheel& wheel) {
    wheel.root = root;
    Status described = describe_tree(root, wheel.name, wheel.version);
    if (!described.ok()) return described;
    wheel.dist_info = wheel.name + "-" + wheel.version + ".dist-info";
    wheel.data_folder = wheel.name + "-" + wheel.version + ".data";
    const std::string label = wheel.name + " " + wheel.version;
    std::string text, error;
    fs::FsStatus read = fs::read_file(join_path(root, wheel.dist_info + "/WHEEL"), text);
    if (!read.ok()) return {label + ": " + read.error};
    wheel.root_is_purelib = header_value(text, "Root-Is-Purelib") == "true";
    read = fs::read_file(join_path(root, wheel.dist_info + "/RECORD"), text);
    if (!read.ok()) return {label + ": " + read.error};
    std::vector<RecordEntry> entries;
    if (!parse_record(text, entries, error)) return {label + ": " + error};
    for (RecordEntry& entry : entries) {
        // The path is copied first because the assignment's right side, which moves entry, may be
        // evaluated before the map key.
        std::string path = entry.path;
        wheel.record[path] = std::move(entry);
    }
    return {};
}

// Every file below `folder` (relative to the tree root), depth first.
Status list_files(const std::string& tree, const std::string& folder,
                  std::vector<std::string>& files) {
    std::vector<fs::DirEntry> entries;
    fs::FsStatus listed = fs::list_directory(join_path(tree, folder), entries);
    if (!listed.ok()) return {listed.error};
    for (const fs::DirEntry& entry : entries) {
        // Top-level names get no leading slash.
        std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
        if (entry.kind == fs::FileKind::directory) {
            Status status = list_files(tree, relative, files);
            if (!status.ok()) return status;
        } else {
            files.push_back(relative);
        }
    }
    return {};
}

// Files the installer writes itself; the wheel's own copies are dropped
// (a signature of the old RECORD would not match the new one).
bool is_regenerated(const Wheel& wheel, const std::string& path) {
    // Only files directly inside the wheel's .dist-info folder match.
    for (const char* name : {"RECORD", "RECORD.jws", "RECORD.p7s", "INSTALLER", "direct_url.json"})
        if (path == wheel.dist_info + "/" + name) return true;
    return false;
}

// Holds references to the wheel, scheme and options, so those must outlive it. record_ collects
// RECORD rows in the order files are staged.
class Installation {
public:
    // site_ is platlib unless Root-Is-Purelib is true. label_ is declared before staging_, so it
    // is already set when staging_ copies it.
    Installation(const Wheel& wheel, const Scheme& scheme, const InstallOptions& options)
        : wheel_(wheel), scheme_(scheme), options_(options),
          label_(wheel.name + " " + wheel.version), staging_(label_),
          site_(normalize_path(wheel.root_is_purelib ? scheme.purelib : scheme.platlib)) {}

    // The first failing step skips all later ones. Earlier installs are removed only after
    // everything is staged, so a failure while staging leaves them untouched.
    Result<InstalledDistribution> run() {
        using R = Result<InstalledDistribution>;
        Status status = stage_files();
        if (status.ok()) status = stage_entry_points();
        if (status.ok()) status = stage_metadata();
        if (status.ok()) status = remove_installed_versions();
        if (status.ok()) status = move_into_place();
        if (!status.ok()) return R::failure(status.error);
        InstalledDistribution dist;
        dist.name = wheel_.name;
        dist.normalized_name = requirements::normalize_name(wheel_.name);
        dist.version = wheel_.version;
        dist.dist_info = join_path(site_, wheel_.dist_info);
        dist.installer = "tarnwick";
        // Includes the RECORD row itself, which has an empty hash and size.
        dist.files = record_;
        return R::success(std::move(dist));
    }

private:
    Status fail(const std::string& message) const { return {label_ + ": " + message}; }

    // Members outside the .data folder keep their path under site_. For "<data>/scripts/foo", key
    // is "scripts" and the member goes to the scheme's scripts folder as "foo". A member directly
    // under the .data folder, an unknown key, or an empty scheme entry fails.
    Status destination_of(const std::string& path, Planned& planned) const {
        if (path.rfind(wheel_.data_folder + "/", 0) != 0) {
            planned = {site_, path};
            return {};
        }
        std::string rest = path.substr(wheel_.data_folder.size() + 1);
        std::size_t slash = rest.find('/');
        std::string key = rest.substr(0, slash);
        const std::map<std::string, const std::string*> roots = {
            {"purelib", &scheme_.purelib}, {"platlib", &scheme_.platlib},
            {"scripts", &scheme_.scripts}, {"headers", &scheme_.headers},
            {"data", &scheme_.data}};
        auto root = roots.find(key);
        if (slash == std::string::npos || root == roots.end())
            return fail("unknown data folder in member '" + path + "'");
        if (root->second->empty()) return fail("no '" + key + "' folder for member '" + path + "'");
        planned = {normalize_path(*root->second), rest.substr(slash + 1)};
        return {};
    }

    // made_ ensures make_directories runs at most once for each staged parent folder.
    Status staged_path(const Planned& planned, std::string& path) {
        std::string staging;
        Status status = staging_.folder_for(planned.root, staging);
        if (!status.ok()) return status;
        path = join_path(staging, planned.relative);
        std::string folder = parent_folder(path);
        if (made_.insert(folder).second) {
            fs::FsStatus made = fs::make_directories(folder);
            if (!made.ok()) return fail(made.error);
        }
        return {};
    }

    // Every RECORD path, including those for scripts or headers, is expressed relative to site_.
    void record_file(const Planned& planned, const std::string& hash, const std::string& size) {
        std::string absolute = join_path(planned.root, planned.relative);
        record_.push_back({relative_path(site_, absolute), hash, size});
    }

    // The hash and size come from the bytes actually written, because these contents differ from
    // the wheel's.
    Status write_file(const Planned& planned, const std::string& contents, std::uint32_t mode) {
        std::string path;
        Status status = staged_path(planned, path);
        if (!status.ok()) return status;
        fs::remove_file(path);  // an entry point may replace a script of the same name
        fs::FsStatus written = fs::write_new_file(path, contents, mode);
        if (!written.ok()) return fail(written.error);
        record_file(planned, record_hash_of(contents), std::to_string(contents.size()));
        return {};
    }

    // The hash and size are taken from the wheel's RECORD rather than recomputed. A member missing
    // from RECORD fails after it has been staged, and the staging destructor removes it.
    Status link_file(const std::string& member, const Planned& planned) {
        std::string path;
        Status status = staged_path(planned, path);
        if (!status.ok()) return status;
        bool linked = false;
        fs::FsStatus placed = fs::link_or_copy(join_path(wheel_.root, member), path,
                                               options_.link_mode == LinkMode::hardlink_or_copy, linked);
        if (!placed.ok()) return fail(placed.error);
        auto entry = wheel_.record.find(member);
        if (entry == wheel_.record.end()) return fail("member '" + member + "' is not listed in RECORD");
        record_file(planned, entry->second.hash, entry->second.size);
        return {};
    }

    // A top-level folder of the wheel other than its .dist-info and .data
    // folders (a package) goes to site-packages whole: its tree is linked in
    // one pass, and each file it held is then looked up in RECORD.
    Status stage_package_folder(const std::string& folder) {
        std::string staging;
        Status status = staging_.folder_for(site_, staging);
        if (!status.ok()) return status;
        std::vector<std::string> files;
        fs::FsStatus linked = fs::link_tree(join_path(wheel_.root, folder), join_path(staging, folder),
                                            options_.link_mode == LinkMode::hardlink_or_copy, files);
        if (!linked.ok()) return fail(linked.error);
        made_.insert(join_path(staging, folder));
        for (const std::string& file : files) {
            std::string member = folder + "/" + file;
            auto entry = wheel_.record.find(member);
            if (entry == wheel_.record.end()) return fail("member '" + member + "' is not listed in RECORD");
            record_file({site_, member}, entry->second.hash, entry->second.size);
        }
        return {};
    }

    // Top-level package folders are staged whole. Files in the .dist-info and .data folders, and
    // loose top-level files, are collected first and then staged one by one.
    Status stage_files() {
        std::vector<fs::DirEntry> top;
        fs::FsStatus listed = fs::list_directory(wheel_.root, top);
        if (!listed.ok()) return fail(listed.error);
        std::vector<std::string> files;
        for (const fs::DirEntry& entry : top) {
            bool special = entry.name == wheel_.dist_info || entry.name == wheel_.data_folder;
            if (entry.kind == fs::FileKind::directory && !special) {
                Status status = stage_package_folder(entry.name);
                if (!status.ok()) return status;
            } else if (entry.kind == fs::FileKind::directory) {
                Status status = list_files(wheel_.root, entry.name, files);
                if (!status.ok()) return fail(status.error);
            } else {
                files.push_back(entry.name);
            }
        }
        const std::string scripts_prefix = wheel_.data_folder + "/scripts/";
        for (const std::string& member : files) {
            if (is_regenerated(wheel_, member)) continue;
            Planned planned;
            Status status = destination_of(member, planned);
            if (!status.ok()) return status;
            // A script whose shebang is rewritten is written anew with mode 0755. When
            // rewrite_python_shebang returns false, the script is linked unchanged.
            if (member.rfind(scripts_prefix, 0) == 0) {
                std::string contents, rewritten;
                fs::FsStatus read = fs::read_file(join_path(wheel_.root, member), contents);
                if (!read.ok()) return fail(read.error);
                if (rewrite_python_shebang(contents, scheme_.interpreter, rewritten)) {
                    status = write_file(planned, rewritten, 0755);
                    if (!status.ok()) return status;
                    continue;
                }
            }
            status = link_file(member, planned);
            if (!status.ok()) return status;
        }
        return {};
    }

    // A missing or unreadable entry_points.txt means there are no entry points. A scripts folder
    // is required only if at least one entry point exists.
    Status stage_entry_points() {
        std::string text, error;
        if (!fs::read_file(join_path(wheel_.root, wheel_.dist_info + "/entry_points.txt"), text).ok())
            return {};
        std::vector<EntryPoint> entry_points;
        if (!parse_entry_points(text, entry_points, error)) return fail(error);
        if (!entry_points.empty() && scheme_.scripts.empty()) return fail("no scripts folder");
        for (const EntryPoint& entry : entry_points) {
            Planned planned{normalize_path(scheme_.scripts), entry.script};
            Status status = write_file(planned, launcher_script(entry, scheme_.interpreter), 0755);
            if (!status.ok()) return status;
        }
        return {};
    }

    // RECORD is written through staged_path rather than write_file, so it is not hashed and
    // appears only once, as the row added below.
    Status stage_metadata() {
        Status status = write_file({site_, wheel_.dist_info + "/INSTALLER"}, "tarnwick\n", 0644);
        if (status.ok() && !options_.direct_url_json.empty())
            status = write_file({site_, wheel_.dist_info + "/direct_url.json"},
                                options_.direct_url_json, 0644);
        if (!status.ok()) return status;
        // The same file may be reached twice (a script replaced by an entry
        // point); RECORD lists it once.
        std::vector<RecordEntry> unique;
        std::set<std::string> seen;
        // Walking backwards keeps the last row for each path, and reversing restores the order.
        // With rows a(h1), b, a(h2), unique becomes a(h2), b and record_ becomes b, a(h2).
        for (auto it = record_.rbegin(); it != record_.rend(); ++it)
            if (seen.insert(it->path).second) unique.push_back(*it);
        record_.assign(unique.rbegin(), unique.rend());
        record_.push_back({wheel_.dist_info + "/RECORD", "", ""});
        std::string path;
        status = staged_path({site_, wheel_.dist_info + "/RECORD"}, path);
        if (!status.ok()) return status;
        fs::FsStatus written = fs::write_new_file(path, format_record(record_), 0644);
        return written.ok() ? Status{} : fail(written.error);
    }

    // An installed distribution of the same name (another version, or this
    // one half-replaced by an interrupted run) is removed by its RECORD.
    Status remove_installed_versions() {
        // The set removes duplicates when site_, purelib and platlib coincide. Missing folders are
        // skipped, and every distribution found under the normalized name is uninstalled.
        std::set<std::string> sites = {site_, normalize_path(scheme_.purelib),
                                       normalize_path(scheme_.platlib)};
        const std::string wanted = requirements::normalize_name(wheel_.name);
        for (const std::string& site : sites) {
            if (site.empty() || !fs::is_directory(site)) continue;
            Result<std::vector<InstalledDistribution>> installed = find_installed(site, wanted);
            if (!installed.ok()) return fail(installed.error);
            for (const InstalledDistribution& dist : *installed.value) {
                Status removed = uninstall(dist, scheme_);
                if (!removed.ok()) return removed;
            }
        }
        return {};
    }

    // Moves `from` to `to`, merging into a folder that exists already (a
    // namespace package shared with another distribution, or what an
    // interrupted run left).
    Status merge(const std::string& from, const std::string& to) {
        // A folder moved onto an existing folder is merged entry by entry, and the emptied source
        // is then removed.
        fs::FileInfo source = fs::file_info(from);
        bool folder_there = fs::is_directory(to);
        if (source.kind == fs::FileKind::directory && folder_there) {
            std::vector<fs::DirEntry> entries;
            fs::FsStatus listed = fs::list_directory(from, entries);
            if (!listed.ok()) return fail(listed.error);
            for (const fs::DirEntry& entry : entries) {
                Status status = merge(join_path(from, entry.name), join_path(to, entry.name));
                if (!status.ok()) return status;
            }
            fs::remove_empty_folder(from);
            return {};
        }
        // An existing folder is never replaced by a file.
        if (folder_there && fs::file_info(to).kind == fs::FileKind::directory)
            return fail("cannot replace folder " + to + " with a file");
        // A folder replaces an existing non-folder, which is deleted first.
        if (source.kind == fs::FileKind::directory && fs::file_info(to).kind != fs::FileKind::missing)
            fs::remove_file(to);
        fs::FsStatus moved = fs::rename_path(from, to);
        // Another install running beside this one created the same folder
        // (a shared namespace package) a moment ago: merge into it instead.
        if (!moved.ok() && source.kind == fs::FileKind::directory && fs::is_destination_taken(moved) &&
            fs::is_directory(to))
            return merge(from, to);
        return moved.ok() ? Status{} : fail(moved.error);
    }

    Status move_into_place() {
        // Staged top-level entries are merged into their roots. The .dist-info folder in site_ is
        // held back for the final rename.
        for (const auto& [root, staging] : staging_.folders()) {
            std::vector<fs::DirEntry> entries;
            fs::FsStatus listed = fs::list_directory(staging, entries);
            if (!listed.ok()) return fail(listed.error);
            for (const fs::DirEntry& entry : entries) {
                if (root == site_ && entry.name == wheel_.dist_info) continue;
                Status status = merge(join_path(staging, entry.name), join_path(root, entry.name));
                if (!status.ok()) return status;
            }
        }
        // The .dist-info folder makes the distribution visible: it goes last.
        std::string staging;
        // Returns the staging folder already made for site_, because INSTALLER was staged there.
        Status status = staging_.folder_for(site_, staging);
        if (!status.ok()) return status;
        std::string target = join_path(site_, wheel_.dist_info);
        // Clears any .dist-info left by an interrupted run, so the rename lands on a free path.
        fs::FsStatus cleared = fs::remove_tree(target);
        if (!cleared.ok()) return fail(cleared.error);
        fs::FsStatus moved = fs::rename_path(join_path(staging, wheel_.dist_info), target);
        return moved.ok() ? Status{} : fail(moved.error);
    }

    const Wheel& wheel_;
    const Scheme& scheme_;
    const InstallOptions& options_;
    std::string label_;
    Staging staging_;
    std::string site_;
    // Staging folders already created, shared by staged_path and stage_package_folder.
    std::set<std::string> made_;
    std::vector<RecordEntry> record_;
};

// Anything else is taken as an already unpacked tree.
bool is_wheel_file(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".whl") == 0 &&
           fs::file_info(path).kind == fs::FileKind::regular;
}

}  // namespace

Result<InstalledDistribution> install_wheel(const std::string& wheel, const Scheme& scheme,
                                            const InstallOptions& options) {
    using R = Result<InstalledDistribution>;
    // Both site folders are required before anything is unpacked.
    if (scheme.purelib.empty() || scheme.platlib.empty())
        return R::failure("no site-packages folder given for installing " + wheel);
    std::string tree = wheel;
    std::string temporary;
    // A .whl file is unpacked, with expected_sha256 passed along, into the cache or into a
    // temporary folder inside purelib that is removed on every later exit path.
    if (is_wheel_file(wheel)) {
        std::string cache = options.cache_root;
        if (cache.empty()) {
            // Without a cache the wheel is unpacked beside site-packages, on
            // the same file system, so its files are still linked, not copied.
            fs::FsStatus made = fs::make_directories(scheme.purelib);
            if (!made.ok()) return R::failure(made.error);
            Status status = make_staging_folder(scheme.purelib, ".tarnwick-unpack-", temporary);
            if (!status.ok()) return R::failure(status.error);
            cache = temporary;
        }
        Result<UnpackedWheel> unpacked = unpack_wheel_to_cache(wheel, cache, options.expected_sha256);
        if (!unpacked.ok()) {
            if (!temporary.empty()) fs::remove_tree(temporary);
            return R::failure(unpacked.error);
        }
        tree = unpacked.value->root;
    }
    Wheel parsed;
    Status read = read_wheel(tree, parsed);
    // The Installation is a temporary, so its staging folders are removed at the end of this
    // statement, before the unpack folder.
    R result = read.ok() ? Installation(parsed, scheme, options).run() : R::failure(read.error);
    if (!temporary.empty()) fs::remove_tree(temporary);
    return result;
}

}  // namespace tarnwick::installer
