// Distributions already in an environment: listing them from their
// .dist-info folders and removing them by their RECORD.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "installer/installer.h"
#include "installer/unpacked_tree.h"
#include "installer/wheel_parts.h"
#include "platform/filesystem.h"
#include "requirements/requirements.h"

namespace tarnwick::installer {

using namespace detail;
namespace fs = tarnwick::platform;

namespace {

// Sizes are compared first so compare never starts past the end; an empty suffix matches every
// text.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string parent_folder(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/a/b.py" gives "/a", while "/a" and a path with no slash such as "x.py" both give "/".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Trailing blanks go first, then leading ones; the cast keeps std::isspace defined for bytes above
// 0x7f.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// Name and version come from METADATA's headers, and whichever one is missing is taken from the
// folder name. INSTALLER and RECORD may be absent, but a RECORD that is present and fails to parse
// fails the whole read.
Result<InstalledDistribution> read_distribution(const std::string& site_packages,
                                                const std::string& folder) {
    using R = Result<InstalledDistribution>;
    InstalledDistribution dist;
    dist.dist_info = join_path(site_packages, folder);
    std::string metadata;
    // An unreadable METADATA leaves both fields empty, so the folder name then supplies both.
    if (fs::read_file(join_path(dist.dist_info, "METADATA"), metadata).ok()) {
        dist.name = header_value(metadata, "Name");
        dist.version = header_value(metadata, "Version");
    }
    if (dist.name.empty() || dist.version.empty()) {
        std::string name, version;
        if (!split_name_version(folder, ".dist-info", name, version))
            return R::failure(dist.dist_info + ": no name and version in METADATA or folder name");
        // Only the missing field is filled, so a METADATA giving Name but no Version keeps its own
        // spelling of the name.
        if (dist.name.empty()) dist.name = name;
        if (dist.version.empty()) dist.version = version;
    }
    // Sorting in read_installed and matching in find_installed both use this key.
    dist.normalized_name = requirements::normalize_name(dist.name);
    std::string installer;
    if (fs::read_file(join_path(dist.dist_info, "INSTALLER"), installer).ok())
        dist.installer = trimmed(installer);
    std::string record, error;
    // A missing RECORD leaves files empty, so uninstall then removes only the .dist-info folder.
    if (fs::read_file(join_path(dist.dist_info, "RECORD"), record).ok() &&
        !parse_record(record, dist.files, error))
        return R::failure(dist.name + ": " + error);
    return R::success(std::move(dist));
}

// Removes the bytecode Python cached for a removed module, which RECORD
// does not list, so that its folder can become empty.
void remove_cached_bytecode(const std::string& module_file) {
    std::string folder = parent_folder(module_file);
    // Skips the folder and its slash; module_file is taken to end in ".py", since uninstall calls
    // this only for such paths.
    std::string stem = module_file.substr(folder.size() + 1);
    // The trailing dot makes "a.py" match "a.<tag>.pyc" but not "ab.<tag>.pyc".
    stem = stem.substr(0, stem.size() - 3) + ".";
    std::string cache = join_path(folder, "__pycache__");
    std::vector<fs::DirEntry> entries;
    // A missing or unlistable __pycache__ leaves nothing to remove; failures to remove single
    // files are ignored.
    if (!fs::list_directory(cache, entries).ok()) return;
    for (const fs::DirEntry& entry : entries) {
        if (entry.name.rfind(stem, 0) == 0 && ends_with(entry.name, ".pyc"))
            fs::remove_file(join_path(cache, entry.name));
    }
}

// Removes `folder` and then its parents while they are empty, stopping at
// the scheme folder that holds them.
void prune_empty_folders(std::string folder, const std::vector<std::string>& roots) {
    auto is_root = [&](const std::string& path) {
        return std::find(roots.begin(), roots.end(), path) != roots.end();
    };
    // For /env/site/pkg/sub with root /env/site, this tries sub, then pkg, and stops at the root;
    // it also stops at "/" and at the first folder that cannot be removed, such as one that is not
    // empty.
    while (!is_root(folder) && folder != "/") {
        // A leftover __pycache__ would keep the folder from being empty, so it goes first; if it
        // cannot be removed, the next call fails and ends the walk.
        fs::remove_empty_folder(join_path(folder, "__pycache__"));
        if (!fs::remove_empty_folder(folder).ok()) return;
        folder = parent_folder(folder);
    }
}

}  // namespace

Status detail::describe_tree(const std::string& root, std::string& name, std::string& version) {
    std::vector<fs::DirEntry> entries;
    fs::FsStatus listed = fs::list_directory(root, entries);
    if (!listed.ok()) return {listed.error};
    // When several .dist-info folders are present, the listing order decides which one names the
    // tree.
    for (const fs::DirEntry& entry : entries) {
        if (entry.kind == fs::FileKind::directory &&
            split_name_version(entry.name, ".dist-info", name, version))
            return {};
    }
    return {root + ": no .dist-info folder"};
}

// Staging folders are named <kind><pid>-…, so any earlier folder of this kind whose pid belongs to
// no live process is removed first as left behind by a killed run.
Status detail::make_staging_folder(const std::string& folder, const std::string& kind,
                                   std::string& staging) {
    std::vector<fs::DirEntry> entries;
    if (fs::list_directory(folder, entries).ok()) {
        for (const fs::DirEntry& entry : entries) {
            if (entry.kind != fs::FileKind::directory || entry.name.rfind(kind, 0) != 0) continue;
            // std::atoi reads the digits after the prefix and stops at the dash; a name without
            // digits gives 0 and is left alone, as are folders of live processes, this one
            // included.
            int pid = std::atoi(entry.name.c_str() + kind.size());
            if (pid > 0 && !fs::process_alive(pid)) fs::remove_tree(join_path(folder, entry.name));
        }
    }
    std::string prefix = kind + std::to_string(fs::current_process_id()) + "-";
    fs::FsStatus made = fs::make_temp_directory(folder, prefix, staging);
    return made.ok() ? Status{} : Status{made.error};
}

namespace {

// The distributions whose .dist-info folder passes `wanted`, by folder name.
template <class Wanted>
Result<std::vector<InstalledDistribution>> read_installed(const std::string& site_packages,
                                                          Wanted wanted) {
    using R = Result<std::vector<InstalledDistribution>>;
    std::vector<fs::DirEntry> entries;
    fs::FsStatus listed = fs::list_directory(site_packages, entries);
    if (!listed.ok()) return R::failure(listed.error);
    std::vector<InstalledDistribution> distributions;
    for (const fs::DirEntry& entry : entries) {
        if (entry.kind != fs::FileKind::directory || !ends_with(entry.name, ".dist-info")) continue;
        if (!wanted(entry.name)) continue;
        Result<InstalledDistribution> dist = read_distribution(site_packages, entry.name);
        // A single unreadable .dist-info fails the whole listing rather than being skipped.
        if (!dist.ok()) return R::failure(dist.error);
        distributions.push_back(std::move(*dist.value));
    }
    // std::sort is not stable, so two distributions with the same normalized name come out in no
    // fixed order.
    std::sort(distributions.begin(), distributions.end(),
              [](const InstalledDistribution& a, const InstalledDistribution& b) {
                  return a.normalized_name < b.normalized_name;
              });
    return R::success(std::move(distributions));
}

}  // namespace

Result<std::vector<InstalledDistribution>> list_installed(const std::string& site_packages) {
    return read_installed(site_packages, [](const std::string&) { return true; });
}

Result<std::vector<InstalledDistribution>> find_installed(const std::string& site_packages,
                                                         const std::string& name) {
    const std::string wanted = requirements::normalize_name(name);
    auto result = read_installed(site_packages, [&](const std::string& folder) {
        std::string folder_name, version;
        // A folder whose name cannot be split is read to be sure.
        return !split_name_version(folder, ".dist-info", folder_name, version) ||
               requirements::normalize_name(folder_name) == wanted;
    });
    // The folder-name filter only spares reading unrelated folders; this filter on the name
    // METADATA gives decides, so a folder named for one project whose METADATA names another is
    // dropped.
    if (result.ok()) {
        auto& found = *result.value;
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const InstalledDistribution& d) { return d.normalized_name != wanted; }),
                    found.end());
    }
    return result;
}

Status uninstall(const InstalledDistribution& distribution, const Scheme& scheme) {
    // Relative RECORD paths are resolved against the folder that holds the .dist-info folder.
    const std::string site = parent_folder(normalize_path(distribution.dist_info));
    std::vector<std::string> roots;
    for (const std::string* root :
         {&scheme.purelib, &scheme.platlib, &scheme.scripts, &scheme.headers, &scheme.data}) {
        // Only non-empty scheme folders become roots; they bound both the check below and the
        // pruning of empty folders.
        if (!root->empty()) roots.push_back(normalize_path(*root));
    }
    auto inside_environment = [&](const std::string& path) {
        for (const std::string& root : roots)
            if (path != root && path_within(path, root)) return true;
        return false;
    };

    // Every path is checked before the first removal, so a RECORD that
    // reaches outside the environment removes nothing at all.
    std::vector<std::string> paths;
    for (const RecordEntry& entry : distribution.files) {
        std::string path =
            normalize_path(entry.path.front() == '/' ? entry.path : join_path(site, entry.path));
        if (!inside_environment(path))
            return {distribution.name + ": RECORD lists '" + entry.path +
                    "' outside the environment; nothing was removed"};
        paths.push_back(path);
    }
    std::set<std::string> folders;
    for (const std::string& path : paths) {
        // Files inside .dist-info are left for the remove_tree at the end.
        if (path_within(path, distribution.dist_info)) continue;
        fs::FileInfo info = fs::file_info(path);
        // Listed folders are not removed here; they go only if pruning finds them empty.
        if (info.kind == fs::FileKind::directory) continue;
        fs::FsStatus removed = fs::remove_file(path);
        // A failed removal stops at once: files already removed stay gone, and .dist-info stays,
        // so the distribution is still listed.
        if (!removed.ok()) return {distribution.name + ": " + removed.error};
        if (ends_with(path, ".py")) remove_cached_bytecode(path);
        folders.insert(parent_folder(path));
    }
    // Deepest first, so a parent is tried after its children emptied it.
    std::vector<std::string> ordered(folders.begin(), folders.end());
    // A longer path stands in for a deeper one: /a/b/c is pruned before /a/b.
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : ordered) prune_empty_folders(folder, roots);
    // The .dist-info folder goes last, so an earlier failure leaves the distribution listed.
    fs::FsStatus removed = fs::remove_tree(distribution.dist_info);
    if (!removed.ok()) return {distribution.name + ": " + removed.error};
    return {};
}

}  // namespace tarnwick::installer
