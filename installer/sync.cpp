#include "installer/sync.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "index/downloads.h"
#include "installer/installer.h"
#include "installer/unpacked_tree.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace tarnwick::installer {

namespace req = tarnwick::requirements;
namespace fs = tarnwick::platform;

namespace {

struct Work {
    const LockedPackage* package = nullptr;
    LockedFile file;
    bool is_wheel = true;
    std::string downloaded;  // the file in the cache
    std::string wheel;       // the wheel to unpack (the download, or one built from the sdist)
    bool in_memory = false;         // fetched into `bytes`, never written out
    std::string bytes;
    std::optional<UnpackedWheel> unpacked;
    bool installed = false;
    std::string error;
    std::string label() const { return package->name + " " + package->version; }
};

bool same_version(const std::string& a, const std::string& b) {
    auto left = req::Version::parse(a);
    auto right = req::Version::parse(b);
    if (left && right) return left.value() == right.value();
    return a == b;
}

std::string python_tag_folder(const req::TargetInterpreter& target) {
    return "python" + std::to_string(target.major) + "." + std::to_string(target.minor);
}

Scheme scheme_for(const req::TargetInterpreter& target, const std::string& package) {
    Scheme scheme;
    scheme.purelib = target.paths.purelib;
    scheme.platlib = target.paths.platlib;
    scheme.scripts = target.paths.scripts;
    scheme.data = target.paths.data;
    // Where installers put a distribution's own headers inside an
    // environment.
    scheme.headers = target.prefix + "/include/site/" + python_tag_folder(target) + "/" + package;
    scheme.interpreter = target.executable;
    return scheme;
}

// The distributions installed now, by normalised name.
std::map<std::string, InstalledDistribution> installed_now(const req::TargetInterpreter& target,
                                                           std::vector<std::string>& errors) {
    std::map<std::string, InstalledDistribution> found;
    std::set<std::string> folders = {target.paths.purelib, target.paths.platlib};
    for (const std::string& folder : folders) {
        if (folder.empty() || !fs::is_directory(folder)) continue;
        auto listed = list_installed(folder);
        if (!listed.ok()) {
            errors.push_back(listed.error);
            continue;
        }
        for (InstalledDistribution& distribution : *listed.value)
            found.emplace(distribution.normalized_name, std::move(distribution));
    }
    return found;
}

// Builds a wheel from an sdist with the environment's own interpreter,
// keeping it under the sdist's hash so the build runs once.
std::string build_wheel(const req::TargetInterpreter& target, const std::string& cache_root, Work& work) {
    std::string built = cache_root + "/built-v1/" + work.file.sha256;
    std::vector<fs::DirEntry> entries;
    if (fs::is_directory(built) && fs::list_directory(built, entries).ok()) {
        for (const fs::DirEntry& entry : entries)
            if (entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, ".whl") == 0)
                return built + "/" + entry.name;
    }
    fs::FsStatus made = fs::make_directories(cache_root + "/built-v1");
    std::string staging;
    Status prepared = made.ok() ? detail::make_staging_folder(cache_root + "/built-v1", ".build-", staging)
                                : Status{made.error};
    if (!prepared.ok()) {
        work.error = work.label() + ": cannot prepare a build folder: " + prepared.error;
        return "";
    }
    fs::CapturedRun run = fs::run_capture({target.executable, "-m", "pip", "wheel", "--no-deps",
                                           "--disable-pip-version-check", "-q", "-w", staging, work.downloaded});
    entries.clear();
    std::string wheel_name;
    if (run.started && run.status == 0 && fs::list_directory(staging, entries).ok()) {
        for (const fs::DirEntry& entry : entries)
            if (entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, ".whl") == 0)
                wheel_name = entry.name;
    }
    if (wheel_name.empty()) {
        fs::remove_tree(staging);
        work.error = work.label() + ": building a wheel from " + work.file.name + " failed" +
                     (run.started ? " (pip exited with status " + std::to_string(run.status) + ")"
                                  : ": " + run.error);
        return "";
    }
    fs::FsStatus moved = fs::rename_path(staging, built);
    if (!moved.ok() && !fs::is_destination_taken(moved)) {
        fs::remove_tree(staging);
        work.error = work.label() + ": cannot keep the built wheel: " + moved.error;
        return "";
    }
    if (!moved.ok()) fs::remove_tree(staging);  // another process kept the same build first
    return build_wheel(target, cache_root, work);
}

// Wheels up to this size are fetched into memory and unpacked from there,
// up to this much in all; the rest are written to the cache's files.
constexpr std::uint64_t kInMemoryWheelLimit = 64ull << 20;
constexpr std::uint64_t kInMemoryBudget = 512ull << 20;

// Unpacks each wheel into the cache and installs it, on worker threads,
// while the downloads go on: inflating, writing and linking files are the
// heavy part of an install, and each package is staged and moved into place
// on its own, so a package goes in as soon as its wheel is there. Folders
// that packages share (namespace packages) are merged, whichever comes first.
class Pipeline {
public:
    Pipeline(std::string cache_root, const req::TargetInterpreter& target, InstallOptions options,
             const SyncEvents& events, std::size_t total)
        : cache_root_(std::move(cache_root)), target_(target), options_(std::move(options)), events_(events),
          total_(total) {
        std::size_t threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
        for (std::size_t t = 0; t < threads; ++t) pool_.emplace_back([this] { work_loop(); });
    }
    ~Pipeline() { finish(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void add(Work* work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(work);
        }
        ready_.notify_one();
    }

    // Waits until every package added so far is installed or has failed.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : pool_)
            if (thread.joinable()) thread.join();
    }

private:
    // The largest wheel waiting goes first: it takes longest, and the small
    // ones then fill the gaps at the end instead of leaving a big one alone
    // on one core. Called with mutex_ held.
    Work* take_largest() {
        auto largest = std::max_element(queue_.begin(), queue_.end(), [](const Work* a, const Work* b) {
            return a->file.size.value_or(0) < b->file.size.value_or(0);
        });
        Work* work = *largest;
        queue_.erase(largest);
        return work;
    }

    bool cancelled() const { return events_.cancelled && events_.cancelled(); }

    void work_loop() {
        UnpackBuffers buffers;
        for (;;) {
            Work* work = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                work = take_largest();
            }
            if (cancelled()) continue;
            unpack_and_install(*work, buffers);
        }
    }

    void unpack_and_install(Work& work, UnpackBuffers& buffers) {
        // A wheel from the index was hashed against the lock on its way in
        // (or when it entered the cache); a built one was not.
        Result<UnpackedWheel> unpacked =
            work.in_memory
                ? unpack_wheel_bytes_to_cache(work.bytes, work.file.name, cache_root_, work.file.sha256, &buffers)
                : unpack_wheel_to_cache(work.wheel, cache_root_, work.is_wheel ? work.file.sha256 : "", work.is_wheel,
                                        &buffers);
        std::string().swap(work.bytes);
        if (!unpacked.ok()) {
            work.error = work.label() + ": " + unpacked.error;
            return;
        }
        work.unpacked = *unpacked.value;
        if (cancelled()) return;
        auto result = install_wheel(work.unpacked->root, scheme_for(target_, work.package->name), options_);
        if (!result.ok()) {
            work.error = work.label() + ": " + result.error;
            return;
        }
        work.installed = true;
        std::lock_guard<std::mutex> lock(events_mutex_);
        if (events_.installed) events_.installed(++done_, total_, work.label());
    }

    std::string cache_root_;
    const req::TargetInterpreter& target_;
    InstallOptions options_;
    const SyncEvents& events_;
    std::size_t total_;
    std::mutex events_mutex_;
    std::size_t done_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Work*> queue_;
    bool closed_ = false;
    std::vector<std::thread> pool_;
};

}  // namespace

std::optional<LockedFile> choose_file(const LockedPackage& package, const req::TagRanking& ranking, bool& is_wheel) {
    std::optional<std::size_t> best_rank;
    const LockedFile* best = nullptr;
    for (const LockedFile& wheel : package.wheels) {
        auto name = req::WheelName::parse(wheel.name);
        if (!name) continue;
        auto rank = ranking.best_rank(name.value());
        if (rank && (!best_rank || *rank < *best_rank)) {
            best_rank = rank;
            best = &wheel;
        }
    }
    if (best) {
        is_wheel = true;
        return *best;
    }
    if (package.sdist) {
        is_wheel = false;
        return *package.sdist;
    }
    return std::nullopt;
}

SyncReport sync_environment(const std::vector<LockedPackage>& lock, const req::TargetInterpreter& target,
                            index::TransferEngine& engine, const index::Cache& cache, const SyncOptions& options,
                            const SyncEvents& events) {
    SyncReport report;
    auto cancelled = [&]() { return events.cancelled && events.cancelled(); };

    // Without the shared cache, a private one serves this run alone.
    std::string cache_root = cache.root();
    std::string private_root;
    if (!options.use_cache) {
        // Named for this process, so that the next run removes it when this
        // one is killed before it can.
        fs::FsStatus made = fs::make_directories(cache.root());
        Status prepared = made.ok() ? detail::make_staging_folder(cache.root(), ".private-", private_root)
                                    : Status{made.error};
        if (!prepared.ok()) {
            report.errors.push_back("cannot make a private cache folder: " + prepared.error);
            return report;
        }
        cache_root = private_root;
    }
    index::Cache run_cache(cache_root, !options.use_cache);

    std::map<std::string, InstalledDistribution> installed = installed_now(target, report.errors);
    req::TagRanking ranking(req::supported_tags(target));

    std::vector<Work> works;
    std::set<std::string> locked_names;
    for (const LockedPackage& package : lock) {
        locked_names.insert(package.name);
        auto present = installed.find(package.name);
        if (present != installed.end() && same_version(present->second.version, package.version)) {
            ++report.unchanged;
            continue;
        }
        Work work;
        work.package = &package;
        auto file = choose_file(package, ranking, work.is_wheel);
        if (!file) {
            report.errors.push_back(package.name + " " + package.version + ": no file of this release fits Python " +
                                    target.markers.python_full_version + " on " + target.platform);
            continue;
        }
        work.file = *file;
        works.push_back(std::move(work));
    }
    std::vector<const InstalledDistribution*> removals;
    for (const auto& [name, distribution] : installed) {
        bool kept = std::find(options.keep.begin(), options.keep.end(), name) != options.keep.end();
        if (!locked_names.count(name) && !kept) removals.push_back(&distribution);
    }

    // Wheels the cache holds (unpacked, or as files) are taken from it, so
    // that the plan and the progress count only what crosses the network.
    // The largest files are asked for first: they take longest to unpack, and
    // the smaller ones arriving later are unpacked beside them.
    std::vector<Work*> to_fetch;
    for (Work& work : works) {
        if (work.is_wheel && has_unpacked_wheel(cache_root, work.file.sha256)) {
            // Found by its hash: the file itself is not read.
            work.wheel = run_cache.file_path(work.file.sha256, work.file.name);
        } else if (auto cached = run_cache.cached_file(work.file.sha256, work.file.name)) {
            work.downloaded = *cached;
            work.wheel = *cached;
        } else {
            to_fetch.push_back(&work);
        }
    }
    std::stable_sort(to_fetch.begin(), to_fetch.end(),
                     [](const Work* a, const Work* b) { return a->file.size.value_or(0) > b->file.size.value_or(0); });
    std::vector<index::FileToFetch> downloads;
    std::uint64_t download_bytes = 0, memory_bytes = 0;
    for (Work* work : to_fetch) {
        index::FileToFetch file{work->file.url, work->file.sha256, work->file.size, work->file.name};
        // A wheel of known, modest size goes straight from memory into the
        // cache's unpacked entry: writing the archive out only to read it back
        // is a fifth of a cold install's writes. Large wheels, and anything
        // past the memory budget, stream to files as before.
        std::uint64_t size = work->file.size.value_or(0);
        if (work->is_wheel && size > 0 && size <= kInMemoryWheelLimit && memory_bytes + size <= kInMemoryBudget) {
            file.keep_in_memory = work->in_memory = true;
            memory_bytes += size;
        }
        downloads.push_back(std::move(file));
        download_bytes += size;
    }
    if (events.planned) events.planned(downloads.size(), download_bytes, works.size(), removals.size());

    for (const InstalledDistribution* distribution : removals) {
        if (cancelled()) break;
        Status removed = uninstall(*distribution, scheme_for(target, distribution->name));
        std::string label = distribution->normalized_name + " " + distribution->version;
        if (!removed.ok()) {
            report.errors.push_back(removed.error);
            continue;
        }
        report.removed.push_back(label);
        if (events.removed) events.removed(label);
    }

    InstallOptions install_options;
    install_options.cache_root = cache_root;
    install_options.link_mode = options.use_cache ? LinkMode::hardlink_or_copy : LinkMode::copy;
    Pipeline pipeline(cache_root, target, install_options, events, works.size());
    for (Work& work : works)
        if (work.is_wheel && work.error.empty() && !work.wheel.empty()) pipeline.add(&work);
    if (!downloads.empty() && !cancelled()) {
        // Each file is handed over as it arrives; the pipeline owns a work
        // item from then on.
        auto arrived = [&](std::size_t i, index::Fetched<index::DownloadedFile>& file) {
            Work& work = *to_fetch[i];
            if (!file.ok()) {
                work.error = work.label() + ": " + file.error;
                return;
            }
            ++report.downloaded_files;
            if (work.in_memory) {
                report.downloaded_bytes += file.value.bytes.size();
                work.bytes = std::move(file.value.bytes);
            } else {
                report.downloaded_bytes += fs::file_info(file.value.path).size;
                work.downloaded = work.wheel = file.value.path;
            }
            if (work.is_wheel) pipeline.add(&work);
        };
        index::download_files(engine, run_cache, downloads, events.download_progress, events.cancelled, arrived);
    }

    // Source distributions are built while the wheels go in; the built
    // wheels join the same queue.
    for (Work& work : works) {
        if (cancelled()) break;
        if (work.is_wheel || !work.error.empty() || work.downloaded.empty()) continue;
        if (events.building) events.building(work.label());
        work.wheel = build_wheel(target, cache_root, work);
        if (!work.wheel.empty()) pipeline.add(&work);
    }
    pipeline.finish();

    for (Work& work : works) {
        if (!work.error.empty()) report.errors.push_back(work.error);
        else if (work.installed) report.installed.push_back(work.label());
    }
    report.cancelled = cancelled();
    if (!private_root.empty()) fs::remove_tree(private_root);
    return report;
}

}  // namespace tarnwick::installer
