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
    // Hand the bytes to the caller instead of keeping the file in the cache
    // (a wheel that is unpacked at once need not be written out and read
    // back). Its sha256 is checked all the same.
    bool keep_in_memory = false;
};

// A fetched file: its path in the cache, or its bytes when it was kept in
// memory.
struct DownloadedFile {
    std::string path;
    std::string bytes;
};

// Bytes received over all files so far, and the bytes expected in all
// (the sizes given, else what the servers announce).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Told of each file as soon as it is there (or failed), with its position in
// the list, so that work on it can start while the others still arrive. The
// receiver may move the bytes of a file kept in memory out.
using FileDone = std::function<void(std::size_t index, Fetched<DownloadedFile>& file)>;

// Each file, in the order given, or the error of that file. A file already
// in the cache is not fetched again; a fetched file is made visible (or
// handed over) only after its sha256 matched.
std::vector<Fetched<DownloadedFile>> download_files(TransferEngine& engine, const Cache& cache,
                                                 const std::vector<FileToFetch>& files,
                                                 DownloadProgress progress = {}, CancelCheck cancel = {},
                                                 FileDone file_done = {});

}  // namespace tarnwick::index
