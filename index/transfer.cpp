/*
 * Runs HTTP transfers concurrently on one libcurl multi handle and hashes each body with SHA-256
 * as it arrives. submit builds a Transfer (easy handle, header list, digest context) and stores it
 * in State::running keyed by its easy handle; libcurl's write, header and progress callbacks
 * receive that Transfer as user data. run_once checks cancellation, drives libcurl and collects
 * finished handles, adds their counters to the totals, then has each Transfer conclude into a
 * Response and calls its completion. Bodies of 2xx replies to requests with an output path go to a
 * staged file, committed only after the status and hash checks; other bodies stay in memory. fetch
 * and fetch_all submit requests and turn the loop until their own results are in.
 */
#include "index/transfer.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/filesystem.h"
#include "platform/paths.h"
#include "platform/session.h"

namespace tarnwick::index {

namespace {

// This redirect limit is handed to libcurl; one more redirect ends the transfer with an error.
constexpr long max_redirects = 30;
// Each running transfer holds a buffer of this size; with a hundred streams
// multiplexed on one connection, larger buffers would cost tens of megabytes.
constexpr long receive_buffer_bytes = 128 * 1024;
// Upper bound, in seconds, on a stall window taken from the environment.
constexpr long stall_seconds_cap = 2'000'000;
// Error pages are kept for the message only; a huge one is cut short.
constexpr std::size_t error_body_limit = 64 * 1024;
// A size the caller announces is trusted for reserving room up to this much;
// past it the body grows as it arrives.
constexpr std::uint64_t max_reserve = 1ull << 30;

void initialize_libcurl_once() {
    // curl_global_init must run once before any other libcurl use; call_once makes engines built
    // on several threads share that single call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(std::string text) {
    // Strips whitespace at both ends, including the CR LF that ends each header line, so "
    // \"abc\"\r\n" becomes "\"abc\"".
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

std::string hex(const unsigned char* bytes, unsigned int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so the byte 0xa3 gives "a3".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

long stall_timeout_from_environment() {
    auto text = platform::environment_value("TARNWICK_HTTP_TIMEOUT");
    // Nine digits at most keeps the value below one billion, which std::stol can parse even where
    // long is 32 bits. Signs, spaces or units such as "12s" fall back to 30. "45" gives 45, and
    // "5000000" gives the cap of 2,000,000.
    if (!text || text->size() > 9 ||
        !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); }))
        return 30;
    long seconds = std::stol(*text);
    if (seconds <= 0) return 30;
    return std::min(seconds, stall_seconds_cap);
}

struct TransferEngine::Transfer {
    Request request;
    Completion done;
    Response response;
    CURL* handle = nullptr;
    curl_slist* header_list = nullptr;
    EVP_MD_CTX* digest = nullptr;
    platform::StagedFile file;
    // Set once the first 2xx chunk has opened the staged file. When no chunk ever came, conclude
    // opens the file itself.
    bool streaming_to_file = false;
    bool status_known = false;
    // The first error met while storing the body. conclude reports it ahead of libcurl's result,
    // which for a refused chunk is only a generic write error.
    std::string write_failure;
    // Points at the engine's options.cancel, which lives in State and so outlives every Transfer.
    const CancelCheck* cancel = nullptr;
    // libcurl writes a detail text here through CURLOPT_ERRORBUFFER; conclude prefers that text
    // when it is non-empty.
    char error_text[CURL_ERROR_SIZE] = {};

    Response conclude(CURLcode result);

    ~Transfer() {
        // The easy handle is cleaned up before the header list is freed, because libcurl may read
        // the list until then. By this point the handle has already been taken off the multi
        // handle, or was never added to it.
        if (handle) curl_easy_cleanup(handle);
        if (header_list) curl_slist_free_all(header_list);
        if (digest) EVP_MD_CTX_free(digest);
    }

    // Which reply the body belongs to is known only once its first bytes
    // arrive (redirect replies' bodies are skipped by libcurl): a 2xx body
    // goes to the staged file, anything else is kept as an error text.
    std::string on_first_body_bytes() {
        status_known = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        // Room is reserved only for in-memory 2xx bodies. An announced 5 MB reserves 5 MB; an
        // announced 3 GiB reserves 1 GiB, and the rest grows as chunks arrive.
        if (request.output_path.empty() && is_success(response.status) && request.expected_size > 0)
            response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(request.expected_size, max_reserve)));
        // A non-2xx reply to a file request is kept in memory as error text, and the staged file
        // is never opened.
        if (request.output_path.empty() || !is_success(response.status)) return {};
        streaming_to_file = true;
        return file.open(request.output_path);
    }

    std::size_t receive(const char* data, std::size_t size) {
        try {
            if (!status_known) {
                if (auto error = on_first_body_bytes(); !error.empty()) {
                    write_failure = error;
                    // Returning a count other than size makes libcurl stop the transfer with a
                    // write error.
                    return 0;
                }
            }
            // Every byte is hashed and counted, error bodies included, whether or not it is kept.
            EVP_DigestUpdate(digest, data, size);
            response.bytes_received += size;
            if (streaming_to_file) {
                if (auto error = file.write(data, size); !error.empty()) {
                    write_failure = error;
                    return 0;
                }
            } else if (request.output_path.empty() || response.body.size() < error_body_limit) {
                response.body.append(data, size);
            }
        } catch (const std::exception& failure) {
            // Nothing may unwind through libcurl's C frames: the message is
            // kept and the refused chunk ends the transfer.
            write_failure = failure.what();
            return 0;
        }
        return size;
    }

    void header_line(std::string line) {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new reply (after a redirect or an interim reply) starts
            // afresh.
            response.etag.clear();
            response.last_modified.clear();
            response.content_range.clear();
            return;
        }
        // The blank line that ends the headers, and any other line without ':', is ignored. Names
        // compare case-insensitively, so "ETag: \"v1\"\r\n" stores "\"v1\"" in etag, and a
        // repeated header keeps its last value.
        auto colon = line.find(':');
        if (colon == std::string::npos) return;
        std::string name = lowercase(line.substr(0, colon));
        std::string value = trimmed(line.substr(colon + 1));
        if (name == "etag") response.etag = value;
        else if (name == "last-modified") response.last_modified = value;
        else if (name == "content-range") response.content_range = value;
    }

    static std::size_t write_function(char* data, std::size_t size, std::size_t count, void* self) {
        // libcurl passes count items of size bytes each; their product is the chunk length.
        return static_cast<Transfer*>(self)->receive(data, size * count);
    }
    static std::size_t header_function(char* data, std::size_t size, std::size_t count, void* self) {
        try {
            static_cast<Transfer*>(self)->header_line(std::string(data, size * count));
        } catch (...) {
            // An exception, such as one from allocating the line, stops here; returning 0 makes
            // libcurl abort the transfer.
            return 0;
        }
        return size * count;
    }
    static int progress_function(void* self, curl_off_t total, curl_off_t done, curl_off_t,
                                 curl_off_t) {
        auto* transfer = static_cast<Transfer*>(self);
        try {
            // The engine-wide cancel is checked first, then the request's own. A non-zero return
            // makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, and the cancelled flag makes
            // conclude report "Cancelled" instead of a libcurl error.
            if ((*transfer->cancel && (*transfer->cancel)()) ||
                (transfer->request.cancel && transfer->request.cancel())) {
                transfer->response.cancelled = true;
                return 1;
            }
            // Reports the bytes received so far and the announced total, which libcurl gives as 0
            // while it is unknown.
            if (transfer->request.progress)
                transfer->request.progress(static_cast<std::uint64_t>(done),
                                           static_cast<std::uint64_t>(total));
        } catch (...) {
            // A throwing cancel or progress callback counts as a cancel, since nothing may unwind
            // into libcurl.
            transfer->response.cancelled = true;
            return 1;
        }
        return 0;
    }
};

struct TransferEngine::State {
    EngineOptions options;
    long stall_seconds = 30;
    CURLM* multi = nullptr;
    // Owns every submitted, unfinished transfer, keyed by easy handle so libcurl's done messages
    // find their Transfer. The unique_ptr keeps each Transfer at one address, which libcurl holds
    // as callback data and as the error buffer.
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    // Sticky: once the engine's cancel reports true, every later run_once ends whatever is
    // running.
    bool cancelled = false;
    TransferTotals totals;
    // The usual variables for a certificate bundle of one's own (a company's
    // proxy, a local mirror), as other Python tools honour them.
    std::optional<std::string> certificate_file = platform::environment_value("SSL_CERT_FILE");
    std::optional<std::string> certificate_folder = platform::environment_value("SSL_CERT_DIR");
};

TransferEngine::TransferEngine(EngineOptions options) : state_(std::make_unique<State>()) {
    initialize_libcurl_once();
    state_->options = std::move(options);
    // A positive stall_seconds in the options wins; otherwise the environment's value is used, or
    // 30.
    state_->stall_seconds =
        state_->options.stall_seconds > 0 ? state_->options.stall_seconds : stall_timeout_from_environment();
    state_->multi = curl_multi_init();
    // HTTP/2 streams may share one connection. At most connections_per_host connections go to one
    // host, and the connection cache holds four times that, for example 24 when the limit is 6.
    curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(state_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, state_->options.connections_per_host);
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, state_->options.connections_per_host * 4);
}

namespace {

// One file per engine, so that engines of one process or of several never
// share a name; the address keeps two engines of one moment apart.
void leave_totals(const TransferTotals& totals, const void* engine) {
    // Nothing is written unless the variable named by totals_folder_variable is set.
    std::optional<std::string> folder = platform::environment_value(totals_folder_variable);
    if (!folder) return;
    std::string name = "transfers-" + std::to_string(platform::current_process_id()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(engine)) + "-" +
                       std::to_string(static_cast<long long>(platform::monotonic_seconds() * 1e9)) + ".json";
    // A one-line JSON object holding the four counters.
    std::string text = "{\"transfers\": " + std::to_string(totals.transfers) +
                       ", \"bytes_received\": " + std::to_string(totals.bytes_received) +
                       ", \"bytes_on_wire\": " + std::to_string(totals.bytes_on_wire) +
                       ", \"connections_opened\": " + std::to_string(totals.connections_opened) + "}\n";
    // A benchmark's aid: a folder that cannot be written to costs nothing.
    (void)platform::write_file_atomically(platform::join_path(*folder, name), text);
}

}  // namespace

TransferEngine::~TransferEngine() {
    // The totals are written first, while state_ still holds them.
    leave_totals(state_->totals, this);
    // Handles come off the multi handle before their Transfers are destroyed, since each Transfer
    // cleans up its own easy handle. Unfinished transfers are dropped without their completions
    // being called.
    for (auto& [handle, transfer] : state_->running) curl_multi_remove_handle(state_->multi, handle);
    state_->running.clear();
    curl_multi_cleanup(state_->multi);
}

bool TransferEngine::cancel_requested() const {
    // A true from options.cancel is not remembered here; only run_once latches it.
    return state_->cancelled || (state_->options.cancel && state_->options.cancel());
}

// Counts the transfers the engine still owns. A transfer whose completion is running has already
// been removed.
std::size_t TransferEngine::active() const { return state_->running.size(); }

TransferTotals TransferEngine::totals() const { return state_->totals; }

namespace {

std::string range_text(const ByteRange& range) {
    // Without a start, the range asks for the last `length` bytes, so length 500 gives "-500".
    // With a start, a length of 0 counts as 1: start 100 with length 50 gives "100-149", and with
    // length 0 gives "100-100".
    if (!range.first) return "-" + std::to_string(range.length);
    std::uint64_t last = *range.first + std::max<std::uint64_t>(range.length, 1) - 1;
    return std::to_string(*range.first) + "-" + std::to_string(last);
}

}  // namespace

void TransferEngine::submit(Request request, Completion done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    // The progress function reads the engine's cancel through this pointer.
    transfer->cancel = &state_->options.cancel;
    transfer->digest = EVP_MD_CTX_new();
    transfer->handle = curl_easy_init();
    // On failure the completion runs before submit returns. The transfer is freed along with
    // whatever digest or handle was made, and nothing is added to running.
    if (!transfer->handle || !transfer->digest ||
        EVP_DigestInit_ex(transfer->digest, EVP_sha256(), nullptr) != 1) {
        Response failed;
        failed.error = "Cannot start a transfer for " + transfer->request.url;
        if (transfer->done) transfer->done(std::move(failed));
        return;
    }
    CURL* curl = transfer->handle;
    // The options below point into transfer, which keeps its heap address once moved into running.
    // libcurl copies string options such as the URL and the user agent.
    const Request& r = transfer->request;
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, state_->options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    // NOSIGNAL keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    // HTTP/2 is negotiated over TLS only; plain http stays on HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Over TLS, wait for an existing connection to show whether it
    // multiplexes rather than opening a new one for every queued request.
    // Plain http never multiplexes here (HTTP/2 is asked for over TLS only),
    // and waiting would hold every request back until the first response.
    if (r.url.rfind("https://", 0) == 0) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    // connect_seconds bounds only the connection setup; the stall window below covers the rest of
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, state_->options.connect_seconds);
    // A server that stops sending must not hang the caller: give up when
    // less than one byte per second arrives over the whole stall window.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, state_->stall_seconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer->error_text);
    if (state_->certificate_file) curl_easy_setopt(curl, CURLOPT_CAINFO, state_->certificate_file->c_str());
    if (state_->certificate_folder) curl_easy_setopt(curl, CURLOPT_CAPATH, state_->certificate_folder->c_str());
    // Each callback receives transfer.get() as its last argument, the same address that running
    // will own.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_function);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_function);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_function);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer.get());
    // Without this, libcurl never calls the progress function, which is where cancellation is
    // checked during a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // An empty string lets libcurl offer every encoding it supports and decode the reply, so the
    // write function, the hash and bytes_received all see the decoded body.
    if (r.compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    std::string range;
    if (r.range) {
        range = range_text(*r.range);
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // copied by libcurl
    }
    for (const auto& header : r.headers)
        transfer->header_list = curl_slist_append(transfer->header_list, header.c_str());
    // Cached validators become conditional headers only when they are non-empty.
    if (!r.if_none_match.empty())
        transfer->header_list =
            curl_slist_append(transfer->header_list, ("If-None-Match: " + r.if_none_match).c_str());
    if (!r.if_modified_since.empty())
        transfer->header_list = curl_slist_append(
            transfer->header_list, ("If-Modified-Since: " + r.if_modified_since).c_str());
    // The list is attached only when something was added to it. It lives as long as the Transfer
    // and is freed after the handle.
    if (transfer->header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer->header_list);

    // The transfer starts moving only inside run_once; until then active() already counts it.
    curl_multi_add_handle(state_->multi, curl);
    state_->running.emplace(curl, std::move(transfer));
}

namespace {

// A completion may be empty, in which case the response is dropped.
void finish(TransferEngine::Completion& done, Response response) {
    if (done) done(std::move(response));
}

}  // namespace

// Turns libcurl's outcome into the response value: the hash, the staged file
// committed or dropped, the error message.
Response TransferEngine::Transfer::conclude(CURLcode result) {
    Transfer& t = *this;
    // The response is moved out, leaving the Transfer's copy empty.
    Response response = std::move(t.response);
    char* url = nullptr;
    // After redirects, this is the address of the final reply.
    if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        response.effective_url = url;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &response.status);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // The digest is finished on every path, so even failed transfers report the hash of what
    // arrived; an empty body gives the hash of empty input.
    EVP_DigestFinal_ex(t.digest, digest, &digest_length);
    response.sha256 = hex(digest, digest_length);

    const std::string& target = t.request.url;
    // Errors are ranked: a cancel first, then a storing failure, then libcurl's result, then, for
    // file requests, the status, the hash and the file itself. In-memory requests with a non-2xx
    // status get no error here, so their callers read status.
    if (response.cancelled) {
        response.error = "Cancelled: " + target;
    } else if (!t.write_failure.empty()) {
        response.error = t.write_failure;
    } else if (result != CURLE_OK) {
        // libcurl's own detail text is preferred; curl_easy_strerror gives only the generic text
        // for the code.
        std::string detail = t.error_text[0] ? t.error_text : curl_easy_strerror(result);
        response.error = "Failed to fetch " + target + ": " + detail;
    } else if (!t.request.output_path.empty()) {
        if (!is_success(response.status)) {
            response.error = "The index answered " + std::to_string(response.status) + " for " + target;
        } else if (!t.request.expected_sha256.empty() && response.sha256 != t.request.expected_sha256) {
            response.hash_mismatch = true;
            response.error = "Hash mismatch for " + target + ": expected sha256 " +
                             t.request.expected_sha256 + ", received " + response.sha256;
        } else if (!t.streaming_to_file) {
            // An empty 2xx body never opened the staged file.
            if (auto error = t.file.open(t.request.output_path); !error.empty()) response.error = error;
        }
        // commit runs only when no error was set, including after the open for an empty body.
        if (response.error.empty()) response.error = t.file.commit();
    }
    // discard is called on every outcome, after the commit when that ran.
    t.file.discard();
    return response;
}

std::size_t TransferEngine::run_once(int wait_ms) {
    State& s = *state_;
    // The engine's cancel is latched, so it stays honoured even if options.cancel later returns
    // false.
    if (!s.cancelled && s.options.cancel && s.options.cancel()) s.cancelled = true;
    // Finished transfers are moved here so that their completions run only after running has been
    // updated.
    std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> ended;
    if (s.cancelled) {
        for (auto& [handle, transfer] : s.running) {
            curl_multi_remove_handle(s.multi, handle);
            transfer->response.cancelled = true;
            // Each is aborted as if by a callback; conclude reports "Cancelled" because of the
            // flag.
            ended.emplace_back(std::move(transfer), CURLE_ABORTED_BY_CALLBACK);
        }
        s.running.clear();
    } else {
        for (auto it = s.running.begin(); it != s.running.end();) {
            auto& transfer = it->second;
            // Per-request cancels are also polled here, so they take effect at the next turn even
            // without a progress callback.
            if (!transfer->request.cancel || !transfer->request.cancel()) {
                ++it;
                continue;
            }
            curl_multi_remove_handle(s.multi, it->first);
            transfer->response.cancelled = true;
            ended.emplace_back(std::move(transfer), CURLE_ABORTED_BY_CALLBACK);
            it = s.running.erase(it);
        }
        int still_running = 0;
        curl_multi_perform(s.multi, &still_running);
        auto collect = [&] {
            int queued = 0;
            // Drains libcurl's queue of finished-transfer messages, skipping handles that are not
            // in running.
            while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = s.running.find(message->easy_handle);
                if (found == s.running.end()) continue;
                CURLcode result = message->data.result;
                curl_multi_remove_handle(s.multi, found->first);
                ended.emplace_back(std::move(found->second), result);
                s.running.erase(found);
            }
        };
        collect();
        // Only when nothing finished does this wait up to wait_ms for activity, then drive and
        // collect once more, so one call blocks at most once.
        if (ended.empty() && !s.running.empty()) {
            curl_multi_poll(s.multi, nullptr, 0, wait_ms, nullptr);
            curl_multi_perform(s.multi, &still_running);
            collect();
        }
    }
    // Completions run after the bookkeeping, so they may submit new
    // transfers freely.
    for (auto& [transfer, result] : ended) {
        long connections = 0;
        // The easy handle is still valid here, because the Transfer and its handle live in ended
        // until this call returns.
        curl_easy_getinfo(transfer->handle, CURLINFO_NUM_CONNECTS, &connections);
        s.totals.connections_opened += static_cast<std::uint64_t>(connections);
        s.totals.bytes_received += transfer->response.bytes_received;
        curl_off_t body_on_wire = 0;
        long header_bytes = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_SIZE_DOWNLOAD_T, &body_on_wire);
        curl_easy_getinfo(transfer->handle, CURLINFO_HEADER_SIZE, &header_bytes);
        // bytes_on_wire adds libcurl's body byte count to the header bytes, while bytes_received
        // is what the write function saw.
        s.totals.bytes_on_wire += static_cast<std::uint64_t>(body_on_wire) + static_cast<std::uint64_t>(header_bytes);
        ++s.totals.transfers;
        Response response = transfer->conclude(result);
        // Each Transfer, and with it its handle, is destroyed when ended goes out of scope after
        // all completions have run.
        finish(transfer->done, std::move(response));
    }
    // The number of transfers completed by this call, cancelled ones included.
    return ended.size();
}

// Completions that submit new transfers keep this loop going until running is empty.
void TransferEngine::run() {
    while (!state_->running.empty()) run_once();
}

Response TransferEngine::fetch(Request request) {
    // A single-element fetch_all.
    return std::move(fetch_all({std::move(request)}).front());
}

std::vector<Response> TransferEngine::fetch_all(std::vector<Request> requests) {
    // Responses are indexed by submission order, whatever order the transfers finish in.
    std::vector<Response> responses(requests.size());
    std::size_t left = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        submit(std::move(requests[i]), [&responses, &left, i](Response response) {
            responses[i] = std::move(response);
            --left;
        });
    while (left > 0 && !state_->running.empty()) run_once();
    return responses;
}

}  // namespace tarnwick::index
