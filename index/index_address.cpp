#include "index/index_address.h"

#include <cstdlib>

#include "platform/platform.h"

namespace tarnwick::index {

std::string index_base_url() {
    std::optional<std::string> setting = platform::environment_variable("TARNWICK_INDEX_URL");
    std::string url = (setting && !setting->empty()) ? *setting : TARNWICK_DEFAULT_INDEX_URL;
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

StallWindow stall_window() {
    // libcurl compares the stall window in milliseconds held in a long (32
    // bits on some platforms), so a larger setting would overflow there and
    // end every request at once; such a setting waits the longest it can.
    constexpr long longest = 2000000;
    StallWindow window;
    std::optional<std::string> setting = platform::environment_variable("TARNWICK_HTTP_TIMEOUT");
    if (setting && !setting->empty()) {
        char* end = nullptr;
        long seconds = std::strtol(setting->c_str(), &end, 10);
        if (*end == '\0' && seconds > 0)
            window.seconds = seconds < longest ? seconds : longest;
        else
            window.ignored = *setting;
    }
    return window;
}

}  // namespace tarnwick::index
