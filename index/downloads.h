#pragma once

// Files downloaded into the shared cache, many at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/cache.h"
#include "index/transfer.h"

namespace tarnwick::index {

struct FileToFetch {
    std::string url;
    std::string sha256;  // lowercase hex, required: files are kept by it
    std::optional<std::uint64_t> size;
    std::string filename;
};

// Bytes received over all files so far, and the bytes expected in all
// (the sizes given, else what the servers announce).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Told of each file as soon as it is there (or failed), with its position in
// the list, so that work on it can start while the others still arrive.
using FileDone = std::function<void(std::size_t index, const Fetched<std::string>& path)>;

// Each file's path in the cache, in the order given, or the error of that
// file. A file already in the cache is not fetched again; a fetched file is
// made visible only after its sha256 matched.
std::vector<Fetched<std::string>> download_files(TransferEngine& engine, const Cache& cache,
                                                 const std::vector<FileToFetch>& files,
                                                 DownloadProgress progress = {}, CancelCheck cancel = {},
                                                 FileDone file_done = {});

}  // namespace tarnwick::index
