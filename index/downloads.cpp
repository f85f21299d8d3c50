#include "index/downloads.h"

#include <deque>
#include <functional>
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

// Large files are fetched a few at a time, in the order given, while small
// ones go at once: sharing the bandwidth among every large file would make
// them all arrive near the end, and the caller could start on none of them
// before then. Small files are bound by round trips, not bandwidth.
constexpr std::uint64_t kLargeFile = 4ull << 20;
constexpr std::size_t kLargeFilesInFlight = 2;

bool is_large(const FileToFetch& file) { return file.size.value_or(0) >= kLargeFile; }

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
    std::size_t large_in_flight = 0;
    std::deque<std::size_t> large_waiting;

    std::function<void(std::size_t)> submit = [&](std::size_t i) {
        const FileToFetch& file = files[i];
        bool large = is_large(file);
        std::string path = file.keep_in_memory ? "" : cache.file_path(file.sha256, file.filename);
        Request request;
        request.url = file.url;
        request.output_path = path;
        request.expected_sha256 = file.sha256;
        request.expected_size = file.size.value_or(0);
        request.cancel = cancel;
        request.progress = [tally, i](std::uint64_t done, std::uint64_t total) { tally->update(i, done, total); };
        ++pending;
        if (large) ++large_in_flight;
        engine.submit(std::move(request), [&, i, large, path](Response response) {
            --pending;
            const FileToFetch& done_file = files[i];
            Fetched<DownloadedFile>& result = results[i];
            if (!response.ok() && response.hash_mismatch)
                result.error = mismatch_message(done_file, response.sha256);
            else if (!response.ok())
                result.error = response.error;
            else if (!path.empty())
                result.value.path = path;
            else if (response.status < 200 || response.status > 299)
                result.error = "The index answered " + std::to_string(response.status) + " for " + done_file.url;
            else if (response.sha256 != done_file.sha256)
                result.error = mismatch_message(done_file, response.sha256);
            else
                result.value.bytes = std::move(response.body);
            if (large) {
                --large_in_flight;
                if (!large_waiting.empty()) {
                    std::size_t next = large_waiting.front();
                    large_waiting.pop_front();
                    submit(next);
                }
            }
            if (file_done) file_done(i, result);
        });
    };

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
        if (is_large(file) && large_in_flight >= kLargeFilesInFlight)
            large_waiting.push_back(i);
        else
            submit(i);
    }
    // Every submitted transfer ends (a cancelled one promptly) before the
    // results its completion writes go away. A file still waiting is
    // submitted as another one ends, so the loop sees it.
    while (pending > 0) engine.run_once();
    return results;
}

}  // namespace tarnwick::index
