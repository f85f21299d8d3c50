#include "index/index_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "core/tarnwick.h"
#include "index/index_address.h"

namespace index_client {

namespace {

// Receiving a body of many megabytes into a string that doubles as it grows
// holds two copies at the peak; the announced length avoids that. The
// reservation is capped, so a false length cannot claim much memory.
void reserve_announced_length(ReplyBuffer& buffer) {
    buffer.sized = true;
    curl_off_t length = -1;
    if (!buffer.handle ||
        curl_easy_getinfo(static_cast<CURL*>(buffer.handle), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                          &length) != CURLE_OK)
        return;
    constexpr curl_off_t reservation_limit = curl_off_t(256) << 20;
    if (length > 0) buffer.body.reserve(static_cast<std::size_t>(std::min(length, reservation_limit)));
}

}  // namespace

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* reply) {
    std::size_t bytes = size * count;
    auto* buffer = static_cast<ReplyBuffer*>(reply);
    try {
        if (!buffer->sized) reserve_announced_length(*buffer);
        buffer->body.append(data, bytes);
    } catch (...) {
        buffer->failure = std::current_exception();
        return 0;
    }
    return bytes;
}

namespace {

// Connections, name lookups and TLS sessions are shared by every request of
// the process, so consecutive lookups skip the handshake. Each request still
// has an easy handle of its own.
struct ConnectionShare {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    ConnectionShare() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_share_init();
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;
    // The share lives until the process ends: cleaning it up from a static
    // destructor could race with libcurl's own teardown.

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ConnectionShare*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionShare*>(self)->locks[data].unlock();
    }
};

CURLSH* connection_share() {
    static ConnectionShare* share = new ConnectionShare();
    return share->handle;
}

// libcurl 7.x follows redirects without end by default; newer releases stop
// after 30, which is kept here so that a redirect loop ends.
constexpr long max_redirects = 30;
constexpr long connect_timeout_seconds = 60;
constexpr long receive_buffer_bytes = 512 * 1024;
// A transfer that averages less than this over the whole stall window is
// given up, so a server trickling a byte now and then cannot hold it open.
constexpr long slowest_bytes_per_second = 1000;

// libcurl's progress function: asks the manager whether the host wants to
// stop; a non-zero answer aborts the transfer.
int interrupt_check(void* manager, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* tarnwick = static_cast<TarnWick*>(manager);
    return tarnwick->interrupt_pending && tarnwick->interrupt_pending() ? 1 : 0;
}

}  // namespace
}  // namespace index_client

long TarnWick::transfer_timeout() {
    if (!http_timeout) {
        std::string ignored;
        http_timeout = index_client::stall_timeout_seconds(ignored);
        if (!ignored.empty())
            std::cerr << "Ignoring TARNWICK_HTTP_TIMEOUT=" << ignored
                      << ": not a positive whole number of seconds; using " << *http_timeout
                      << std::endl;
    }
    return *http_timeout;
}

void TarnWick::stop_if_interrupted() {
    if (interrupt_pending && interrupt_pending()) throw Interrupted{};
}

std::string TarnWick::query_index(std::string url) {
    last_http_status = 0;
    long timeout = transfer_timeout();
    CURLSH* share = index_client::connection_share();
    CURL* curl = curl_easy_init();
    if (!curl) {
        std::cerr << "Error initializing cURL object" << std::endl;
        return std::string();
    }
    index_client::ReplyBuffer reply;
    reply.handle = curl;
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &index_client::write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "TarnWick/1.0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, index_client::max_redirects);
    if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Large documents arrive in fewer, larger pieces.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, index_client::receive_buffer_bytes);
    // An index that stops sending must not hang the caller: give up when
    // fewer than one byte per second arrives over the whole stall window.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, index_client::connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, index_client::slowest_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
    if (interrupt_pending) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &index_client::interrupt_check);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &last_http_status);
    curl_easy_cleanup(curl);
    if (reply.failure) std::rethrow_exception(reply.failure);
    if (result == CURLE_ABORTED_BY_CALLBACK) throw Interrupted{};
    if (result != CURLE_OK) {
        std::cerr << "Failed to query PyPI: " << curl_easy_strerror(result) << std::endl;
        return std::string();
    }
    return std::move(reply.body);
}
