#include "index/index_address.h"

#include <cstdlib>

namespace index_client {

std::string index_base_url() {
    const char* override_url = std::getenv("TARNWICK_INDEX_URL");
    std::string url = (override_url && *override_url) ? override_url : TARNWICK_DEFAULT_INDEX_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

namespace {
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}
}  // namespace

std::string metadata_address(const std::string& name) {
    // A name of exactly "." or ".." would still be read as a path step.
    std::string segment = percent_encode(name);
    if (segment == ".") segment = "%2E";
    if (segment == "..") segment = "%2E%2E";
    return index_base_url() + "/pypi/" + segment + "/json";
}

long stall_timeout_seconds(std::string& ignored) {
    // libcurl compares the stall window in milliseconds held in a long (32
    // bits on some platforms), so a larger setting would overflow there and
    // end every request at once; such a setting waits the longest it can.
    constexpr long longest = 2000000;
    const char* setting = std::getenv("TARNWICK_HTTP_TIMEOUT");
    if (setting && *setting) {
        char* end = nullptr;
        long seconds = std::strtol(setting, &end, 10);
        if (*end == '\0' && seconds > 0) return seconds < longest ? seconds : longest;
        ignored = setting;
    }
    return 30;
}

}  // namespace index_client
