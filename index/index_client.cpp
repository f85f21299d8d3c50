#include "index/index_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>


namespace tarnwick::index {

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

// libcurl 7.x follows redirects without end by default; newer releases stop
// after 30, which is kept here so that a redirect loop ends.
constexpr long max_redirects = 30;
constexpr long connect_timeout_seconds = 60;
constexpr long receive_buffer_bytes = 512 * 1024;
// A transfer that averages less than this over the whole stall window is
// given up, so a server trickling a byte now and then cannot hold it open.
constexpr long slowest_bytes_per_second = 1000;

// libcurl's progress function: a non-zero answer aborts the transfer.
int interrupt_check(void* settings, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& check = static_cast<const ClientSettings*>(settings)->interrupt_pending;
    return check && check() ? 1 : 0;
}

// "TarnWick/<major>.<minor>" of the version the build was given.
std::string user_agent() {
    std::string version = TARNWICK_VERSION;
    std::size_t first = version.find('.');
    std::size_t second = first == std::string::npos ? first : version.find('.', first + 1);
    return "TarnWick/" + version.substr(0, second);
}

// libcurl's global setup is not thread-safe and must run once before any
// handle is made.
void initialise_libcurl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

struct Client::Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Share() {
        initialise_libcurl_once();
        handle = curl_share_init();
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (handle) curl_share_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->locks[data].unlock();
    }
};

Client::Client(ClientSettings settings) : settings_(std::move(settings)), share_(new Share()) {}

Client::~Client() = default;

Reply Client::get(const std::string& url) {
    Reply outcome;
    initialise_libcurl_once();
    CURL* curl = curl_easy_init();
    if (!curl) {
        outcome.started = false;
        return outcome;
    }
    ReplyBuffer reply;
    reply.handle = curl;
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const std::string agent = user_agent();
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    if (share_->handle) curl_easy_setopt(curl, CURLOPT_SHARE, share_->handle);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Large documents arrive in fewer, larger pieces.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, slowest_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings_.stall_seconds);
    if (settings_.interrupt_pending) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &interrupt_check);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &settings_);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.http_status);
    curl_easy_cleanup(curl);
    if (reply.failure) std::rethrow_exception(reply.failure);
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        outcome.interrupted = true;
    } else if (result != CURLE_OK) {
        outcome.failure = curl_easy_strerror(result);
    } else {
        outcome.body = std::move(reply.body);
    }
    return outcome;
}

}  // namespace tarnwick::index
