#include "index/downloads.h"

#include <memory>

namespace tarnwick::index {

namespace {

// Per-file counts, summed for the caller's one progress figure.
struct DownloadTally {
    std::vector<std::uint64_t> done;
    std::vector<std::uint64_t> total;
    DownloadProgress report;

    void update(std::size_t file, std::uint64_t bytes, std::uint64_t announced) {
        done[file] = bytes;
        if (announced > total[file]) total[file] = announced;
        if (!report) return;
        std::uint64_t all_done = 0, all_total = 0;
        for (std::size_t i = 0; i < done.size(); ++i) {
            all_done += done[i];
            all_total += total[i];
        }
        report(all_done, all_total);
    }
};

std::string check_file(const Cache& cache, const FileToFetch& file) {
    if (file.sha256.empty()) return "No sha256 given for " + file.filename;
    if (cache.file_path(file.sha256, file.filename).empty())
        return "Unusable sha256 or file name for " + file.filename;
    return {};
}

std::string mismatch_message(const FileToFetch& file, const std::string& received) {
    return "Hash mismatch for " + file.filename + " from " + file.url + ": expected sha256 " + file.sha256 +
           ", received " + received;
}

}  // namespace

std::vector<Fetched<DownloadedFile>> download_files(TransferEngine& engine, const Cache& cache,
                                                    const std::vector<FileToFetch>& files,
                                                    DownloadProgress progress, CancelCheck cancel,
                                                    FileDone file_done) {
    std::vector<Fetched<DownloadedFile>> results(files.size());
    auto tally = std::make_shared<DownloadTally>();
    tally->done.assign(files.size(), 0);
    tally->total.assign(files.size(), 0);
    tally->report = std::move(progress);
    std::size_t pending = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileToFetch& file = files[i];
        if (auto error = check_file(cache, file); !error.empty()) {
            results[i].error = error;
            if (file_done) file_done(i, results[i]);
            continue;
        }
        tally->total[i] = file.size.value_or(0);
        if (auto cached = cache.cached_file(file.sha256, file.filename)) {
            results[i].value.path = *cached;
            tally->done[i] = tally->total[i];
            if (file_done) file_done(i, results[i]);
            continue;
        }
        std::string path = file.keep_in_memory ? "" : cache.file_path(file.sha256, file.filename);
        Request request;
        request.url = file.url;
        request.output_path = path;
        request.expected_sha256 = file.sha256;
        request.expected_size = file.size.value_or(0);
        request.cancel = cancel;
        request.progress = [tally, i](std::uint64_t done, std::uint64_t total) { tally->update(i, done, total); };
        ++pending;
        engine.submit(std::move(request), [&results, &pending, &file, &file_done, i, path](Response response) {
            --pending;
            Fetched<DownloadedFile>& result = results[i];
            if (!response.ok() && response.hash_mismatch)
                result.error = mismatch_message(file, response.sha256);
            else if (!response.ok())
                result.error = response.error;
            else if (!path.empty())
                result.value.path = path;
            else if (response.status < 200 || response.status > 299)
                result.error = "The index answered " + std::to_string(response.status) + " for " + file.url;
            else if (response.sha256 != file.sha256)
                result.error = mismatch_message(file, response.sha256);
            else
                result.value.bytes = std::move(response.body);
            if (file_done) file_done(i, result);
        });
    }
    // Every submitted transfer ends (a cancelled one promptly) before the
    // results its completion writes go away.
    while (pending > 0) engine.run_once();
    return results;
}

}  // namespace tarnwick::index
