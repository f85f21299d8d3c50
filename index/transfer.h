#pragma once

// Many HTTP transfers at once over shared connections: HTTP/2 multiplexing
// where the server offers it, a bounded set of reused connections per host
// otherwise. The caller submits requests and drives the engine; each result
// arrives as a value through the request's completion callback, in the order
// the transfers finish, so a caller can keep fetching ahead of its need.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::index {

// A value or the message of what went wrong.
template <class T>
struct Fetched {
    T value{};
    std::string error;
    bool ok() const { return error.empty(); }
    static Fetched failure(std::string message) {
        Fetched result;
        result.error = std::move(message);
        return result;
    }
};

// Bytes received so far, and the length announced by the server (0 while
// unknown).
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Polled while transfers run; returning true stops them promptly.
using CancelCheck = std::function<bool()>;

struct ByteRange {
    // A suffix range (the last `length` bytes) when `first` is empty.
    std::optional<std::uint64_t> first;
    std::uint64_t length = 0;
};

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines
    std::optional<ByteRange> range;
    std::string if_none_match;      // an ETag from an earlier reply
    std::string if_modified_since;  // a Last-Modified from an earlier reply
    // Offer compressed transfer encodings; never for ranges or files whose
    // bytes are hashed.
    bool compressed = false;
    // When set, the body is streamed into a staged file that is renamed to
    // this path only after a 2xx reply arrived whole (and, when
    // expected_sha256 is set, matched it). Else the body is kept in memory.
    std::string output_path;
    std::string expected_sha256;  // lowercase hex
    // The body's length when the caller knows it: a body kept in memory is
    // given its room at once instead of growing as it arrives.
    std::uint64_t expected_size = 0;
    ProgressCallback progress;
    // Polled while this transfer runs; true ends it as cancelled.
    CancelCheck cancel;
};

struct Response {
    long status = 0;
    std::string body;           // empty when streamed to a file
    std::string effective_url;  // after redirects
    std::string etag;
    std::string last_modified;
    std::string content_range;  // "bytes first-last/total"
    std::uint64_t bytes_received = 0;
    std::string sha256;  // lowercase hex of the body, always computed
    std::string error;   // transport failure, cancellation or a hash mismatch
    bool cancelled = false;
    bool hash_mismatch = false;  // the body was received but did not match
    bool ok() const { return error.empty(); }
};

// What an engine has done so far, for progress lines and benchmarks.
struct TransferTotals {
    std::uint64_t transfers = 0;        // ended, whatever their outcome
    std::uint64_t bytes_received = 0;   // bodies, after any decoding
    std::uint64_t bytes_on_wire = 0;    // bodies as sent (compressed) plus headers
    std::uint64_t connections_opened = 0;
};

// The environment variable naming a folder where each engine, as it ends,
// leaves its totals as a small JSON file; benchmarks read them to count what
// a command fetched.
inline constexpr const char* totals_folder_variable = "TARNWICK_TRANSFER_TOTALS_DIR";

struct EngineOptions {
    std::string user_agent = "TarnWick/1.0";
    // Connections per host when the server cannot multiplex.
    long connections_per_host = 12;
    // Seconds without a received byte before a transfer is abandoned; zero
    // takes TARNWICK_HTTP_TIMEOUT, else 30.
    long stall_seconds = 0;
    long connect_seconds = 60;
    CancelCheck cancel;
};

// TARNWICK_HTTP_TIMEOUT when it holds a positive whole number (capped at
// 2,000,000), else 30.
long stall_timeout_from_environment();

class TransferEngine {
public:
    using Completion = std::function<void(Response)>;

    explicit TransferEngine(EngineOptions options = {});
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Queues a transfer; `done` runs from run_once() or run() on the
    // caller's thread when it ends, and may submit further requests.
    void submit(Request request, Completion done);

    // Moves transfers forward, waiting at most `wait_ms` for activity, and
    // runs the completions of the transfers that ended. Returns how many
    // ended.
    std::size_t run_once(int wait_ms = 100);
    // Runs until no transfer is left (or the cancel check fires, which ends
    // every transfer with a cancelled response).
    void run();
    std::size_t active() const;

    // One transfer, to its end.
    Response fetch(Request request);
    // Every request at once; responses in the order of `requests`.
    std::vector<Response> fetch_all(std::vector<Request> requests);

    bool cancel_requested() const;
    TransferTotals totals() const;

private:
    struct Transfer;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::index
