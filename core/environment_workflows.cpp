/*
 * Carries a project from its declared requirements to a synced virtual environment: requirements
 * come from pyproject.toml and tarn.wick, the target interpreter is described by running it or
 * from a cached description, the solver resolves against the package index, and the result is
 * written to pylock.toml and installed from there. lock_project runs probe and then
 * resolve_and_write; install_project first makes the environment if needed, relocks only when the
 * lock is stale or a refresh or upgrade is asked, and then syncs. One Stop per workflow feeds
 * every cancel callback and is checked after each long step, and a requested stop leaves as
 * Interrupted.
 */
#include "core/environment_workflows.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/manager.h"
#include "environment/environment.h"
#include "index/cache.h"
#include "index/index_address.h"
#include "index/transfer.h"
#include "installer/sync.h"
#include "lockfile/lock_file.h"
#include "lockfile/pylock.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/session.h"
#include "requirements/requirements.h"
#include "resolver/index_provider.h"
#include "resolver/resolver.h"
#include "scaffold/pyproject.h"

namespace tarnwick::core {

namespace req = tarnwick::requirements;

namespace {

// An empty project folder means the current one.
std::string in_project(const std::string& project, const std::string& file) {
    return platform::join_path(project.empty() ? "." : project, file);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
    return text;
}

// Sizes from 1 MiB up show in MiB with one decimal, smaller ones in whole KiB: 512000 bytes give
// "500 KiB", 3145728 give "3.0 MiB".
std::string size_text(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024.0) std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
    return text;
}

// The fraction is rounded to the nearest of 24 cells and clamped, so 0.5 fills 12 cells and values
// outside 0 to 1 show an empty or full bar.
std::string bar(double fraction) {
    constexpr int width = 24;
    int filled = static_cast<int>(fraction * width + 0.5);
    if (filled < 0) filled = 0;
    if (filled > width) filled = width;
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

// Ctrl-C, noticed through a watch of our own: the host's handlers cannot
// run while these workflows hold no interpreter lock.
class Stop {
public:
    explicit Stop(Reporter& reporter) : reporter_(reporter) {}
    // Either signal counts: the watch set up by this object or an interrupt the reporter already
    // holds.
    bool requested() const { return watch_.interrupted() || reporter_.interrupt_pending(); }

private:
    Reporter& reporter_;
    platform::InterruptWatch watch_;
};

// The project's direct requirements: pyproject.toml's [project]
// dependencies, then each tarn.wick entry that no other entry depends on
// and that pyproject.toml does not already name.
struct ProjectRequirements {
    // `parsed` and `texts` run in parallel, one entry per requirement; `texts` keeps each line as
    // written, for the lock file.
    std::vector<req::Requirement> parsed;
    std::vector<std::string> texts;
    // False once an error has been reported; the lists are then incomplete.
    bool ok = true;
};

ProjectRequirements read_project_requirements(const std::string& project, Reporter& reporter) {
    ProjectRequirements result;
    std::set<std::string> named;
    std::string pyproject = in_project(project, "pyproject.toml");
    // Without pyproject.toml only tarn.wick entries are used; an unreadable file is parsed as
    // empty text.
    if (platform::path_exists(pyproject)) {
        std::optional<std::string> text = platform::read_file(pyproject);
        scaffold::PyprojectDependencies declared = scaffold::project_dependencies(text.value_or(""));
        if (!declared.error.empty()) {
            reporter.err("error: " + declared.error);
            result.ok = false;
            return result;
        }
        // The first invalid line stops the whole read, so no partial list is returned as usable.
        for (const std::string& line : declared.requirements) {
            auto parsed = req::Requirement::parse(line);
            if (!parsed) {
                reporter.err("error: pyproject.toml lists \"" + line + "\", which is not a valid requirement: " +
                             parsed.error());
                result.ok = false;
                return result;
            }
            named.insert(parsed->normalized_name);
            result.texts.push_back(line);
            result.parsed.push_back(std::move(parsed).value());
        }
    }
    lockfile::LockFile lock_file(in_project(project, "tarn.wick"));
    // Notices from reading tarn.wick are dropped; its records are used as far as they can be read.
    lockfile::Notices ignored;
    std::vector<lockfile::Package> records = lock_file.records(ignored);
    std::set<std::string> dependencies;
    // Every name some record depends on is a transitive package, not a direct requirement.
    for (const lockfile::Package& record : records)
        for (const std::string& dependency : record.dependencies) dependencies.insert(req::normalize_name(dependency));
    for (const lockfile::Package& record : records) {
        std::string name = req::normalize_name(record.name);
        // Skipped: packages another record depends on, names pyproject.toml or an earlier record
        // already gave, and invalid names; a name that still fails to parse is skipped without a
        // message.
        if (dependencies.count(name) || named.count(name) || !req::is_valid_name(record.name)) continue;
        auto parsed = req::Requirement::parse(record.name);
        if (!parsed) continue;
        named.insert(name);
        result.texts.push_back(record.name);
        result.parsed.push_back(std::move(parsed).value());
    }
    return result;
}

std::string default_python(const std::string& project) {
    // The project's own .venv interpreter when it exists, otherwise python3 found on PATH.
    std::string venv_python = in_project(project, ".venv/bin/python");
    return platform::path_exists(venv_python) ? venv_python : "python3";
}

std::map<std::string, std::string> locked_versions(const std::string& pylock_path) {
    std::map<std::string, std::string> versions;
    std::optional<std::string> text = platform::read_file(pylock_path);
    // A missing or unparsable lock gives no preferences, with no error.
    if (!text) return versions;
    lockfile::PylockParse parsed = lockfile::parse_pylock(*text);
    if (!parsed.lock) return versions;
    for (const lockfile::PylockPackage& package : parsed.lock->packages) versions[package.name] = package.version;
    return versions;
}

lockfile::PylockFile lock_entry(const index::DistributionFile& file) {
    lockfile::PylockFile entry;
    entry.name = file.filename;
    entry.url = file.url;
    // The size is copied only when the index reported one.
    if (file.size) entry.size = static_cast<std::int64_t>(*file.size);
    entry.sha256 = file.sha256;
    entry.upload_time = file.upload_time;
    return entry;
}

lockfile::Pylock build_pylock(const std::vector<resolver::LockedRelease>& releases, const req::TargetInterpreter& target,
                              const std::string& index_url, const std::vector<std::string>& requirements) {
    lockfile::Pylock lock;
    // Only major and minor of the target are kept: a 3.12 target locks ">=3.12".
    lock.requires_python = ">=" + std::to_string(target.major) + "." + std::to_string(target.minor);
    lock.target_python = target.markers.python_full_version;
    lock.target_platform = target.platform;
    lock.requirements = requirements;
    // Every resolved release becomes one package entry pointing at the simple API below index_url.
    for (const resolver::LockedRelease& release : releases) {
        lockfile::PylockPackage package;
        package.name = release.name;
        package.version = release.version;
        package.index = index_url + "/simple";
        package.requires_python = release.requires_python;
        package.dependencies = release.dependencies;
        // The format requires a hash for every file; the index gives one for
        // each, and a file without it could not be checked when installed.
        for (const index::DistributionFile& wheel : release.wheels)
            if (!wheel.sha256.empty()) package.wheels.push_back(lock_entry(wheel));
        if (release.sdist && !release.sdist->sha256.empty()) package.sdist = lock_entry(*release.sdist);
        lock.packages.push_back(std::move(package));
    }
    return lock;
}

struct ResolveOutcome {
    bool ok = false;
    std::size_t packages = 0;
};

// Reads the requirements, resolves them for `target` and writes pylock.toml; errors are reported
// and give ok false, while a stop before or during solving throws Interrupted.
ResolveOutcome resolve_and_write(const LockRequest& request, const req::TargetInterpreter& target, const Stop& stop,
                                 Reporter& reporter) {
    ResolveOutcome outcome;
    double started = platform::monotonic_seconds();
    ProjectRequirements requirements = read_project_requirements(request.project, reporter);
    if (!requirements.ok) return outcome;
    std::string pylock_path = in_project(request.project, "pylock.toml");

    index::EngineOptions engine_options;
    engine_options.cancel = [&stop] { return stop.requested(); };
    index::TransferEngine engine(engine_options);
    index::Cache cache = index::Cache::from_environment(request.refresh);

    resolver::IndexProviderOptions options;
    options.index_url = index::index_base_url();
    options.upgrade = request.upgrade;
    // Without upgrade, the versions in the current pylock.toml are handed to the provider as
    // preferred versions.
    if (!request.upgrade) options.preferred = locked_versions(pylock_path);
    if (!request.quiet) {
        // Progress shows on the status line after each fetch, with the counts of projects listed
        // and releases read so far.
        options.on_fetch = [&reporter](const resolver::ProviderCounters& counters) {
            reporter.status("Resolving: " + std::to_string(counters.listings) + " projects, " +
                            std::to_string(counters.metadata) + " releases read");
        };
    }
    resolver::IndexProvider provider(engine, cache, target, options);

    auto root = provider.root_dependencies(requirements.parsed);
    resolver::Outcome solved;
    // A failure to build the root dependencies becomes a provider_error failure, so it is reported
    // like one from the solver.
    if (auto* error = std::get_if<resolver::Error>(&root)) {
        solved = resolver::Failure{resolver::FailureKind::provider_error, error->message};
    } else {
        resolver::SolveOptions solve_options;
        solve_options.cancelled = [&stop] { return stop.requested(); };
        solved = resolver::solve(provider, std::get<std::vector<resolver::Dependency>>(root), solve_options);
    }
    reporter.clear_status();
    // A stop takes precedence over any outcome, so an interrupted run never writes a lock or
    // reports a solver error.
    if (stop.requested()) throw Interrupted{};
    if (auto* failure = std::get_if<resolver::Failure>(&solved)) {
        if (failure->kind == resolver::FailureKind::cancelled) throw Interrupted{};
        if (failure->kind == resolver::FailureKind::no_solution)
            reporter.err("error: the project's requirements cannot be met together:");
        else
            reporter.err("error: resolving failed:");
        std::size_t start = 0;
        const std::string& message = failure->message;
        // The message is printed line by line, indented, with empty lines dropped: "a", an empty
        // line and "b" print two lines; a trailing newline leaves start equal to the size, yields
        // an empty piece and ends the loop.
        while (start <= message.size()) {
            std::size_t end = message.find('\n', start);
            if (end == std::string::npos) end = message.size();
            if (end > start) reporter.err("  " + message.substr(start, end - start));
            start = end + 1;
        }
        return outcome;
    }
    const resolver::Solution& solution = std::get<resolver::Solution>(solved);
    // The provider turns the chosen versions into lock records with their files and dependencies.
    std::vector<resolver::LockedRelease> releases = provider.releases(solution);
    std::string unknown;
    // Releases whose dependencies the provider could not learn are named together in one warning.
    for (const resolver::LockedRelease& release : releases)
        if (release.dependencies_unknown) unknown += (unknown.empty() ? "" : ", ") + release.name + " " + release.version;
    if (!unknown.empty())
        reporter.err("warning: the index describes no dependencies of " + unknown +
                     " (source distribution only); locked without dependencies");
    lockfile::Pylock lock = build_pylock(releases, target, options.index_url, requirements.texts);
    // write_file_atomically returns an empty string on success and the error text otherwise.
    std::string failure = platform::write_file_atomically(pylock_path, lockfile::render_pylock(lock));
    if (!failure.empty()) {
        reporter.err("error: cannot write " + pylock_path + ": " + failure);
        return outcome;
    }
    outcome.ok = true;
    outcome.packages = releases.size();
    // The time covers everything from reading the requirements to writing the lock.
    if (!request.quiet)
        reporter.err("Resolved " + std::to_string(releases.size()) + (releases.size() == 1 ? " package" : " packages") + " in " +
                     seconds_text(platform::monotonic_seconds() - started));
    return outcome;
}

// Device, inode, size and modification time joined with colons, so replacing or touching the file
// gives a different key.
std::string identity_text(const platform::FileIdentity& identity) {
    return std::to_string(identity.device) + ":" + std::to_string(identity.inode) + ":" +
           std::to_string(identity.size) + ":" + std::to_string(identity.modified_seconds) + "." +
           std::to_string(identity.modified_nanoseconds);
}

// The key is hashed with SHA-256 into a file name under the cache's interpreters-v1 folder, so the
// key text never appears in the path itself.
std::string kept_description(const std::string& key) {
    return platform::join_path(index::Cache::from_environment().root(),
                               "interpreters-v1/" + index::sha256_hex(key) + ".json");
}

// Where the description of an interpreter is kept: keyed by its path and the
// identity of its binary and of its environment's pyvenv.cfg, so a rebuilt
// or upgraded interpreter, or an environment made again, is described anew.
// A bare command name (found on PATH) is not kept.
std::string description_file(const std::string& python) {
    // A bare command has no path whose identity could be checked, so nothing is kept for it;
    // neither is a path whose binary identity cannot be read.
    if (python.find('/') == std::string::npos) return "";
    auto binary = platform::regular_file_identity(python);
    if (!binary) return "";
    std::string key = python + "|" + identity_text(*binary);
    std::string folder = python.substr(0, python.find_last_of('/'));
    // pyvenv.cfg is looked for one folder above the binary's folder; when it is absent the key
    // holds only the binary.
    if (auto config = platform::regular_file_identity(folder + "/../pyvenv.cfg")) key += "|" + identity_text(*config);
    return kept_description(key);
}

// `path` made absolute and without "." and ".." segments, as the interpreter
// reports its own executable.
std::string absolute_path(const std::string& path) {
    bool absolute = !path.empty() && path.front() == '/';
    // A relative path is joined to the current folder before normalizing.
    return platform::normalize_path(absolute ? path : platform::current_folder() + "/" + path);
}

// pyvenv.cfg without its "command" line: that line records how the
// environment was made, its own path included, and the interpreter does not
// read it.
std::string settings_of(const std::string& config) {
    std::string settings;
    std::size_t start = 0;
    while (start < config.size()) {
        std::size_t end = config.find('\n', start);
        std::string line = config.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The key is the text up to the first space, tab or '=', so both "command = ..." and
        // "command=..." are dropped.
        std::size_t key_end = line.find_first_of(" \t=");
        // Every kept line gets a newline, so a file that lacks a final newline hashes like one
        // that has it.
        if (line.substr(0, key_end) != "command") settings += line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return settings;
}

// A virtual environment is its interpreter's binary and its pyvenv.cfg; one
// made from the same binary with the same pyvenv.cfg differs from another only
// in where it lies. Its description is kept under that pair too, with the
// prefix it was made for, so that a new environment is described without
// starting its interpreter. Empty when `python` is not <env>/bin/<name>
// beside a pyvenv.cfg.
std::string environment_description_file(const std::string& python, std::string& prefix) {
    // For "/work/app/.venv/bin/python" the bin folder is "/work/app/.venv/bin" and the prefix
    // "/work/app/.venv"; the prefix stays out of the key, so environments made from the same
    // binary and settings share it.
    std::string bin = python.substr(0, python.find_last_of('/'));
    if (bin.size() < 4 || bin.compare(bin.size() - 4, 4, "/bin") != 0) return "";
    prefix = bin.substr(0, bin.size() - 4);
    auto binary = platform::regular_file_identity(python);
    std::optional<std::string> config = platform::read_file(prefix + "/pyvenv.cfg");
    // A bin folder at the root gives an empty prefix, which is refused like a missing binary or
    // pyvenv.cfg.
    if (!binary || !config || prefix.empty()) return "";
    return kept_description("environment|" + python.substr(bin.size() + 1) + "|" + identity_text(*binary) + "|" +
                            index::sha256_hex(settings_of(*config)));
}

// The description of another environment of the same binary and pyvenv.cfg,
// moved to `prefix`: every install path must lie inside the old prefix (the
// include folder may lie in the base interpreter); anything else is not
// trusted and the interpreter is asked instead.
std::optional<req::TargetInterpreter> moved_description(req::TargetInterpreter target, const std::string& python,
                                                        const std::string& prefix) {
    const std::string old = target.prefix;
    auto move = [&](std::string& path) {
        // A path moves only if it lies strictly inside the old prefix: with old "/a/env" and
        // prefix "/b/env", "/a/env/lib/site-packages" becomes "/b/env/lib/site-packages", while
        // "/a/env" itself or "/a/envx/lib" fails.
        if (path.size() <= old.size() || path.compare(0, old.size() + 1, old + "/") != 0) return false;
        path = prefix + path.substr(old.size());
        return true;
    };
    // The moved executable must be exactly the interpreter asked about, or the description is
    // refused.
    if (old.empty() || !move(target.executable) || target.executable != python) return std::nullopt;
    for (std::string* path : {&target.paths.purelib, &target.paths.platlib, &target.paths.scripts})
        if (!move(*path)) return std::nullopt;
    // The data path is the prefix itself, so it is compared whole instead of moved.
    if (target.paths.data != old) return std::nullopt;
    target.paths.data = prefix;
    // An include folder outside the old prefix is kept as it is.
    move(target.paths.include);
    target.prefix = prefix;
    return target;
}

// `refresh`: describe it anew; `use_cache`: off leaves the shared cache as it is.
std::optional<req::TargetInterpreter> probe(const std::string& python, Reporter& reporter, bool refresh,
                                            bool use_cache) {
    // use_cache off empties `kept`, and with it `shared`, so the interpreter is always run and
    // nothing is read or written.
    std::string kept = use_cache ? description_file(python) : "";
    // refresh skips both cached reads but still writes the fresh description back.
    if (!kept.empty() && !refresh) {
        if (std::optional<std::string> text = platform::read_file(kept)) {
            auto target = req::target_from_json(*text);
            if (target) return std::move(target).value();
        }
    }
    std::string absolute = absolute_path(python);
    std::string prefix;
    // The shared lookup is tried only when the per-path key could be made, that is for a path
    // whose binary identity was read.
    std::string shared = kept.empty() ? "" : environment_description_file(absolute, prefix);
    if (!shared.empty() && !refresh) {
        if (std::optional<std::string> text = platform::read_file(shared)) {
            auto target = req::target_from_json(*text);
            if (target) {
                if (auto moved = moved_description(std::move(target).value(), absolute, prefix)) return moved;
            }
        }
    }
    // Only here is the interpreter itself started; its JSON output is checked by target_from_json
    // before anything is cached.
    auto described = req::describe_interpreter(python);
    auto target = described ? req::target_from_json(described.value())
                            : req::Result<req::TargetInterpreter>::failure(described.error());
    if (!target) {
        reporter.err("error: cannot read the target interpreter " + python + ": " + target.error());
        return std::nullopt;
    }
    // A cache that cannot be written only costs the next run a probe.
    for (const std::string& file : {kept, shared}) {
        // Both files receive the raw description, with this environment's prefix, which
        // moved_description rebases when another environment reads it.
        if (!file.empty() && platform::make_folders(file.substr(0, file.find_last_of('/'))).empty())
            platform::write_file_atomically(file, described.value());
    }
    return std::move(target).value();
}

// pylock.toml is made again when it is missing, older than the files it is
// made from, made for another interpreter, or asked for anew.
bool lock_is_current(const std::string& project, const req::TargetInterpreter& target) {
    std::string pylock_path = in_project(project, "pylock.toml");
    auto lock_identity = platform::regular_file_identity(pylock_path);
    if (!lock_identity) return false;
    for (const char* source : {"tarn.wick", "pyproject.toml"}) {
        auto identity = platform::regular_file_identity(in_project(project, source));
        if (!identity) continue;
        // Times compare as seconds, then nanoseconds; a source equal in time to the lock still
        // counts as current, and a missing source is ignored.
        if (std::make_pair(identity->modified_seconds, identity->modified_nanoseconds) >
            std::make_pair(lock_identity->modified_seconds, lock_identity->modified_nanoseconds))
            return false;
    }
    std::optional<std::string> text = platform::read_file(pylock_path);
    if (!text) return false;
    lockfile::PylockParse parsed = lockfile::parse_pylock(*text);
    // A lock made for a different full Python version or platform is stale even if newer than its
    // sources.
    return parsed.lock && parsed.lock->target_python == target.markers.python_full_version &&
           parsed.lock->target_platform == target.platform;
}

// Only name, URL, hash and, when known, size are carried over.
installer::LockedFile sync_file(const lockfile::PylockFile& file) {
    installer::LockedFile entry;
    entry.name = file.name;
    entry.url = file.url;
    entry.sha256 = file.sha256;
    if (file.size) entry.size = static_cast<std::uint64_t>(*file.size);
    return entry;
}

}  // namespace

LockSummary lock_project(const LockRequest& request, Reporter& reporter) {
    LockSummary summary;
    // The path is filled in before any step can fail.
    summary.path = in_project(request.project, "pylock.toml");
    Stop stop(reporter);
    std::string python = request.python.empty() ? default_python(request.project) : request.python;
    // The lock workflow always uses the interpreter description cache.
    std::optional<req::TargetInterpreter> target = probe(python, reporter, request.refresh, true);
    if (!target) return summary;
    ResolveOutcome outcome = resolve_and_write(request, *target, stop, reporter);
    summary.ok = outcome.ok;
    summary.packages = outcome.packages;
    return summary;
}

InstallSummary install_project(const InstallRequest& request, Reporter& reporter) {
    InstallSummary summary;
    Stop stop(reporter);
    double started = platform::monotonic_seconds();
    std::string venv = request.venv.empty() ? in_project(request.project, ".venv") : request.venv;
    // A missing environment is created first; creation counts as failed unless it returns 0 and
    // the environment then exists.
    if (!environment::environment_exists(venv)) {
        if (!request.quiet) reporter.err("Creating virtual environment at " + venv);
        int status = environment::create_environment(venv);
        if (status != 0 || !environment::environment_exists(venv)) {
            reporter.err("error: could not create the virtual environment at " + venv);
            return summary;
        }
    }
    std::optional<req::TargetInterpreter> target = probe(venv + "/bin/python", reporter, request.refresh, request.use_cache);
    if (!target) return summary;
    if (stop.requested()) throw Interrupted{};

    // The existing lock is reused only when no upgrade or refresh is asked and lock_is_current
    // accepts it for this interpreter.
    if (request.upgrade || request.refresh || !lock_is_current(request.project, *target)) {
        LockRequest lock;
        lock.project = request.project;
        lock.upgrade = request.upgrade;
        lock.refresh = request.refresh;
        lock.quiet = request.quiet;
        if (!resolve_and_write(lock, *target, stop, reporter).ok) return summary;
    }
    std::string pylock_path = in_project(request.project, "pylock.toml");
    // The lock is read back from disk even right after it was written, so both paths install from
    // the same parsed file.
    std::optional<std::string> text = platform::read_file(pylock_path);
    lockfile::PylockParse parsed = lockfile::parse_pylock(text.value_or(""));
    // A missing file parses as empty text, and either a read or a parse failure ends the install
    // before syncing.
    if (!text || !parsed.lock) {
        reporter.err("error: cannot read " + pylock_path + (parsed.error.empty() ? "" : ": " + parsed.error));
        return summary;
    }
    std::vector<installer::LockedPackage> packages;
    for (const lockfile::PylockPackage& locked : parsed.lock->packages) {
        // Names are normalized for the installer; versions and file lists are passed on as locked.
        installer::LockedPackage package;
        package.name = req::normalize_name(locked.name);
        package.version = locked.version;
        for (const lockfile::PylockFile& wheel : locked.wheels) package.wheels.push_back(sync_file(wheel));
        if (locked.sdist) package.sdist = sync_file(*locked.sdist);
        packages.push_back(std::move(package));
    }

    index::EngineOptions engine_options;
    engine_options.cancel = [&stop] { return stop.requested(); };
    index::TransferEngine engine(engine_options);
    index::Cache cache = index::Cache::from_environment(request.refresh);

    installer::SyncOptions options;
    options.use_cache = request.use_cache;
    installer::SyncEvents events;
    events.cancelled = [&stop] { return stop.requested(); };
    // Downloads and installs overlap, and installs report from worker
    // threads: one status line shows both, drawn under one lock.
    std::mutex progress_mutex;
    // Progress state shared by the callbacks below, read and written only while progress_mutex is
    // held.
    double download_started = 0;
    std::uint64_t downloaded = 0, download_total = 0;
    std::size_t installed = 0, install_total = 0;
    std::string last_installed;
    // Called with progress_mutex held; while a download is unfinished it shows the download bar,
    // byte counts, rate and installs so far, afterwards the install bar with the last package: 5
    // MiB of 10 MiB fills 12 of 24 cells.
    auto draw = [&] {
        if (download_total > 0 && downloaded < download_total) {
            double elapsed = platform::monotonic_seconds() - download_started;
            // The rate is 0 until some time has passed, avoiding a division by zero.
            double rate = elapsed > 0 ? static_cast<double>(downloaded) / elapsed : 0;
            std::string line = "Downloading " + bar(static_cast<double>(downloaded) / static_cast<double>(download_total)) +
                               " " + size_text(static_cast<double>(downloaded)) + " / " +
                               size_text(static_cast<double>(download_total)) + "  " + size_text(rate) + "/s";
            if (installed > 0) line += "  (installed " + std::to_string(installed) + "/" + std::to_string(install_total) + ")";
            reporter.status(line);
        } else if (install_total > 0) {
            reporter.status("Installing " + bar(static_cast<double>(installed) / static_cast<double>(install_total)) +
                            " " + std::to_string(installed) + "/" + std::to_string(install_total) + " " +
                            last_installed);
        }
    };
    // In quiet mode no progress callbacks are set, so only `cancelled` reaches the installer.
    if (!request.quiet) {
        // The plan resets the download clock and sets both totals; its first and last counts are
        // not used here.
        events.planned = [&](std::size_t, std::uint64_t bytes, std::size_t to_install, std::size_t) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            download_started = platform::monotonic_seconds();
            download_total = bytes;
            install_total = to_install;
        };
        events.download_progress = [&](std::uint64_t done, std::uint64_t total) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            downloaded = done;
            download_total = total;
            draw();
        };
        events.building = [&](const std::string& package) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            // A build message goes on its own line, so the status line is cleared first.
            reporter.clear_status();
            reporter.err("Building " + package + " from its source distribution");
        };
        events.installed = [&](std::size_t done, std::size_t total, const std::string& package) {
            std::lock_guard<std::mutex> lock(progress_mutex);
            installed = done;
            install_total = total;
            last_installed = package;
            draw();
        };
    }
    installer::SyncReport report = installer::sync_environment(packages, *target, engine, cache, options, events);
    reporter.clear_status();
    // A stop or cancelled sync throws before any errors or counts are reported.
    if (report.cancelled || stop.requested()) throw Interrupted{};
    for (const std::string& error : report.errors) reporter.err("error: " + error);
    summary.installed = report.installed.size();
    summary.removed = report.removed.size();
    summary.unchanged = report.unchanged;
    summary.ok = report.ok();
    if (!request.quiet) {
        if (report.downloaded_files > 0)
            reporter.err("Downloaded " + std::to_string(report.downloaded_files) +
                         (report.downloaded_files == 1 ? " file (" : " files (") +
                         size_text(static_cast<double>(report.downloaded_bytes)) + ")");
        for (const std::string& removed : report.removed) reporter.err(" - " + removed);
        for (const std::string& installed : report.installed) reporter.err(" + " + installed);
        std::string line = "Installed " + std::to_string(summary.installed) + " package" +
                           (summary.installed == 1 ? "" : "s");
        if (summary.removed) line += ", removed " + std::to_string(summary.removed);
        line += " in " + seconds_text(platform::monotonic_seconds() - started);
        // Packages already in place appear only as a count at the end.
        if (summary.unchanged) line += " (" + std::to_string(summary.unchanged) + " already in place)";
        reporter.err(line);
    }
    return summary;
}

// True for text beyond a bare valid name: "requests" gives false, "requests>=2" true.
bool is_requirement_beyond_name(const std::string& word) {
    return !req::is_valid_name(word);
}

RequirementAddition add_requirements(const std::string& project, const std::vector<std::string>& requirements,
                                     Reporter& reporter) {
    RequirementAddition addition;
    std::vector<req::Requirement> parsed;
    // Every requirement is parsed before anything is written, so one invalid entry leaves
    // pyproject.toml untouched.
    for (const std::string& text : requirements) {
        auto requirement = req::Requirement::parse(text);
        if (!requirement) {
            reporter.err("error: \"" + text + "\" is not a valid requirement: " + requirement.error());
            return addition;
        }
        parsed.push_back(std::move(requirement).value());
    }
    std::string path = in_project(project, "pyproject.toml");
    // A missing pyproject.toml starts as empty text, for the edit to fill in.
    std::string text = platform::read_file(path).value_or("");
    std::string project_name = "project";
    {
        // The folder's own name names a new project, as other tools do.
        std::string folder = project == "." || project.empty() ? platform::current_folder_name() : project;
        std::size_t slash = folder.find_last_of('/');
        // Only the last path segment is used: "work/my-app" gives "my-app"; a segment that is not
        // a valid name leaves "project".
        if (slash != std::string::npos) folder = folder.substr(slash + 1);
        if (req::is_valid_name(folder)) project_name = folder;
    }
    for (std::size_t i = 0; i < requirements.size(); ++i) {
        // Bare names are not written to pyproject.toml; they only come back in `names`.
        if (!is_requirement_beyond_name(requirements[i])) continue;
        // The requirement's canonical form from str() is written, not the text as typed.
        scaffold::PyprojectEdit edit = scaffold::add_project_dependency(text, parsed[i].str(), project_name);
        if (!edit.text) {
            reporter.err("error: " + edit.error);
            return addition;
        }
        text = *edit.text;
    }
    bool changed = false;
    // The file is rewritten only when at least one requirement went into it.
    for (const std::string& requirement : requirements) changed = changed || is_requirement_beyond_name(requirement);
    if (changed) {
        std::string failure = platform::write_file_atomically(path, text);
        if (!failure.empty()) {
            reporter.err("error: cannot write " + path + ": " + failure);
            return addition;
        }
    }
    // Names come back for every requirement, bare or not, in the order given.
    for (const req::Requirement& requirement : parsed) addition.names.push_back(requirement.name);
    addition.ok = true;
    return addition;
}

}  // namespace tarnwick::core
