#include "index/wheel_metadata.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "index/zip_reader.h"

namespace tarnwick::index {

namespace {

// The dist-info folder is written last, just before the central directory,
// with METADATA first and RECORD, one line per member, after it. So the
// distance from the end to METADATA grows with the number of members, and
// with it the wheel's size: about 1 to 2 % of the file for large wheels of
// compiled code, up to 2.2 MB for a 300 MB one. Each further range request
// costs a round trip to the index, more than the bytes of a longer first
// read, so the first read takes a share of the wheel's size, capped: the
// largest wheels (GPU libraries of a few hundred MB) often hold few members,
// and a share of their size would fetch megabytes for nothing.
constexpr std::uint64_t tail_bytes = 64 * 1024;
constexpr std::uint64_t tail_share_divisor = 24;
constexpr std::uint64_t tail_bytes_cap = 512 * 1024;

std::uint64_t first_tail_bytes(const std::optional<std::uint64_t>& wheel_size) {
    if (!wheel_size) return tail_bytes;
    return std::clamp(*wheel_size / tail_share_divisor, tail_bytes, tail_bytes_cap);
}

template <class T>
T wait_for(TransferEngine& engine, std::optional<T>& result, const std::string& what) {
    while (!result && engine.active() > 0) engine.run_once();
    if (!result) return T::failure(what + " was not fetched");
    return std::move(*result);
}

// "bytes 100-199/1000" -> bytes 100 to 199 of 1000.
bool read_content_range(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                        std::uint64_t& total) {
    unsigned long long a = 0, b = 0, c = 0;
    if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu", &a, &b, &c) != 3) return false;
    first = a;
    last = b;
    total = c;
    return b >= a && c > b;
}

// One wheel's metadata, fetched in as many steps as the archive needs. Each
// step's completion submits the next; the job keeps itself alive through
// the completions it owns.
class MetadataJob : public std::enable_shared_from_this<MetadataJob> {
public:
    MetadataJob(TransferEngine& engine, const Cache& cache, DistributionFile file,
                std::function<void(Fetched<std::string>)> done)
        : engine_(engine), cache_(cache), file_(std::move(file)), done_(std::move(done)) {}

    void start() {
        if (auto cached = cache_.load_metadata(file_.sha256, file_.url))
            return finish({std::move(*cached), {}}, false);
        if (file_.core_metadata) return fetch_metadata_file();
        fetch_tail();
    }

private:
    void finish(Fetched<std::string> result, bool store = true) {
        if (result.ok() && store) cache_.store_metadata(file_.sha256, file_.url, result.value);
        done_(std::move(result));
    }
    void fail(const std::string& why) {
        finish(Fetched<std::string>::failure("Cannot read the metadata of " + file_.filename + ": " + why));
    }

    void fetch_metadata_file() {
        Request request;
        request.url = file_.url + ".metadata";
        engine_.submit(std::move(request), [self = shared_from_this()](Response response) {
            if (!response.ok()) return self->fail(response.error);
            // The listing promised the file; an index that lacks it after
            // all still has the wheel.
            if (response.status == 404) return self->fetch_tail();
            if (response.status != 200)
                return self->fail("the index answered " + std::to_string(response.status) + " for its metadata file");
            if (!self->file_.core_metadata_sha256.empty() && response.sha256 != self->file_.core_metadata_sha256)
                return self->fail("the metadata file does not match its sha256");
            self->finish({std::move(response.body), {}});
        });
    }

    void fetch_range(std::optional<std::uint64_t> first, std::uint64_t length,
                     void (MetadataJob::*next)(Response)) {
        Request request;
        request.url = file_.url;
        request.range = ByteRange{first, length};
        engine_.submit(std::move(request), [self = shared_from_this(), next](Response response) {
            ((*self).*next)(std::move(response));
        });
    }

    void fetch_tail() { fetch_range(std::nullopt, first_tail_bytes(file_.size), &MetadataJob::on_piece); }

    // Keeps what a reply brought: a 206 is a piece, a 200 the whole file
    // (a server that ignores ranges).
    bool take_piece(Response& response) {
        if (!response.ok()) return fail(response.error), false;
        if (response.status == 200) {
            piece_ = std::move(response.body);
            piece_offset_ = 0;
            archive_size_ = piece_.size();
            return true;
        }
        if (response.status != 206)
            return fail("the index answered " + std::to_string(response.status) + " to a range request"), false;
        std::uint64_t first = 0, last = 0, total = 0;
        if (!read_content_range(response.content_range, first, last, total) ||
            last - first + 1 != response.body.size())
            return fail("a range reply without a usable Content-Range"), false;
        piece_ = std::move(response.body);
        piece_offset_ = first;
        archive_size_ = total;
        return true;
    }

    ArchivePiece piece() const { return {piece_, piece_offset_, archive_size_}; }

    void on_piece(Response response) {
        if (!take_piece(response)) return;
        if (piece_offset_ + piece_.size() != archive_size_) return fail("a range reply short of the archive's end");
        auto directory = read_central_directory(piece());
        if (!directory.ok()) return fail(directory.error);
        if (directory.value.needs_more) {
            // A sound archive needs at most two more reads (the ZIP64 end
            // record, then the directory); more means offsets that point
            // ever further back.
            if (piece_offset_ == 0 || directory_requests_++ >= 2)
                return fail("the central directory lies outside the archive");
        {
            // The dist-info folder is usually written just before the
            // directory: reaching a tail's length further back saves the
            // member its own round trip. No further: on the index reachable
            // here, a range of megabytes deep inside a wheel of hundreds of
            // MB sometimes waited seconds for its first byte.
            std::uint64_t from = directory.value.need_from;
            from = from > tail_bytes ? from - tail_bytes : 0;
            return fetch_range(from, archive_size_ - from, &MetadataJob::on_piece);
        }
        }
        const ZipEntry* entry = find_wheel_metadata_entry(directory.value.entries, file_.filename);
        if (!entry) return fail("the wheel has no .dist-info/METADATA");
        entry_ = *entry;
        read_entry();
    }

    void read_entry() {
        auto member = read_member(entry_, piece());
        if (!member.ok()) return fail(member.error);
        if (!member.value.needs_more) return finish({std::move(member.value.data), {}});
        if (member_requests_++ >= 2) return fail("the METADATA member could not be read whole");
        fetch_range(member.value.need_from, member.value.need_length, &MetadataJob::on_member_piece);
    }

    void on_member_piece(Response response) {
        if (!take_piece(response)) return;
        read_entry();
    }

    TransferEngine& engine_;
    const Cache& cache_;
    DistributionFile file_;
    std::function<void(Fetched<std::string>)> done_;
    std::string piece_;
    std::uint64_t piece_offset_ = 0;
    std::uint64_t archive_size_ = 0;
    ZipEntry entry_;
    int directory_requests_ = 0;
    int member_requests_ = 0;
};

std::string path_segment(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped ? escaped : text;
    curl_free(escaped);
    return result;
}

Fetched<ReleaseDependencies> read_release_document(const std::string& body, const std::string& url) {
    auto document = nlohmann::json::parse(body, nullptr, false);
    auto info = document.is_object() ? document.find("info") : document.end();
    if (!document.is_object() || info == document.end() || !info->is_object())
        return Fetched<ReleaseDependencies>::failure("Malformed release document at " + url);
    ReleaseDependencies release;
    if (auto requires_dist = info->find("requires_dist"); requires_dist != info->end() && requires_dist->is_array())
        for (const auto& item : *requires_dist)
            if (item.is_string()) release.requires_dist.push_back(item.get<std::string>());
    if (auto requires_python = info->find("requires_python");
        requires_python != info->end() && requires_python->is_string() && !requires_python->get<std::string>().empty())
        release.requires_python = requires_python->get<std::string>();
    return {std::move(release), {}};
}

}  // namespace

void fetch_wheel_metadata(TransferEngine& engine, const Cache& cache, const DistributionFile& file,
                          std::function<void(Fetched<std::string>)> done) {
    std::make_shared<MetadataJob>(engine, cache, file, std::move(done))->start();
}

Fetched<std::string> get_wheel_metadata(TransferEngine& engine, const Cache& cache, const DistributionFile& file) {
    std::optional<Fetched<std::string>> result;
    fetch_wheel_metadata(engine, cache, file, [&result](Fetched<std::string> text) { result = std::move(text); });
    return wait_for(engine, result, "The metadata of " + file.filename);
}

void fetch_release_dependencies(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                                const std::string& name, const std::string& version,
                                std::function<void(Fetched<ReleaseDependencies>)> done) {
    std::string base = index_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + "/pypi/" + path_segment(name) + "/" + path_segment(version) + "/json";
    if (auto cached = cache.load_release(url)) return done({std::move(*cached), {}});
    Request request;
    request.url = url;
    request.compressed = true;
    engine.submit(std::move(request), [&cache, url, done = std::move(done)](Response response) {
        using Result = Fetched<ReleaseDependencies>;
        if (!response.ok()) return done(Result::failure(response.error));
        if (response.status != 200)
            return done(Result::failure("The index answered " + std::to_string(response.status) + " for " + url));
        Result release = read_release_document(response.body, url);
        if (release.ok()) cache.store_release(url, release.value);
        done(std::move(release));
    });
}

Fetched<ReleaseDependencies> get_release_dependencies(TransferEngine& engine, const Cache& cache,
                                                      const std::string& index_url, const std::string& name,
                                                      const std::string& version) {
    std::optional<Fetched<ReleaseDependencies>> result;
    fetch_release_dependencies(engine, cache, index_url, name, version,
                               [&result](Fetched<ReleaseDependencies> release) { result = std::move(release); });
    return wait_for(engine, result, "The release " + name + " " + version);
}

}  // namespace tarnwick::index
