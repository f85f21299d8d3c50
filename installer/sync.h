// Making an environment match a lock: pick each package's file for the
// target, download what the cache lacks (hash-checked), build sdists into
// wheels, unpack into the shared cache, install, and remove what the lock no
// longer lists. The caller hears of progress through events and prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "index/cache.h"
#include "index/transfer.h"
#include "requirements/requirements.h"

namespace tarnwick::installer {

struct LockedFile {
    std::string name;  // file name
    std::string url;
    std::string sha256;
    std::optional<std::uint64_t> size;
};

struct LockedPackage {
    std::string name;  // normalised
    std::string version;
    std::vector<LockedFile> wheels;
    std::optional<LockedFile> sdist;
};

// `installed` is called from the worker threads that install packages, while
// the calling thread reports downloads and builds: a receiver that prints
// takes a lock of its own.
struct SyncEvents {
    // Called once the plan is known: what will be fetched (files the cache
    // lacks), installed, removed.
    std::function<void(std::size_t to_download, std::uint64_t download_bytes, std::size_t to_install,
                       std::size_t to_remove)>
        planned;
    std::function<void(std::uint64_t done, std::uint64_t total)> download_progress;
    std::function<void(const std::string& package)> building;  // "name version"
    std::function<void(std::size_t done, std::size_t total, const std::string& package)> installed;
    std::function<void(const std::string& package)> removed;
    std::function<bool()> cancelled;
};

struct SyncOptions {
    // The shared cache (downloads and unpacked wheels). With `use_cache`
    // off, a private folder under it is used and removed afterwards, and
    // files are copied instead of linked.
    bool use_cache = true;
    // Distributions kept even when the lock does not list them: what the
    // environment was created with.
    std::vector<std::string> keep = {"pip", "setuptools", "wheel"};
};

struct SyncReport {
    std::vector<std::string> installed;  // "name version"
    std::vector<std::string> removed;
    std::size_t unchanged = 0;
    // Files fetched from the index by this run (not those the cache held).
    std::size_t downloaded_files = 0;
    std::uint64_t downloaded_bytes = 0;
    std::vector<std::string> errors;  // one message a failed package
    bool cancelled = false;
    bool ok() const { return errors.empty() && !cancelled; }
};

// The best file of a package for the target: the wheel whose tags rank best,
// else the sdist; nothing when neither fits.
std::optional<LockedFile> choose_file(const LockedPackage& package, const requirements::TagRanking& ranking,
                                      bool& is_wheel);

SyncReport sync_environment(const std::vector<LockedPackage>& lock, const requirements::TargetInterpreter& target,
                            index::TransferEngine& engine, const index::Cache& cache, const SyncOptions& options,
                            const SyncEvents& events);

}  // namespace tarnwick::installer
