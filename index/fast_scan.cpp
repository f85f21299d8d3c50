#include "index/fast_scan.h"

#include <cstring>
#include <vector>

namespace index_client {
namespace {

using Byte = unsigned char;

// Bytes a string scan must stop at: the quote, the backslash, control
// characters and the lead bytes of multi-byte UTF-8 sequences.
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    }
};
constexpr StopTable string_stops;

bool is_hex(Byte c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(Byte c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

struct Range {
    const char* begin = nullptr;
    const char* end = nullptr;
};

// A container that is open, and the kept value it belongs to, if any.
struct OpenContainer {
    bool is_object;
    bool is_info;       // the `info` object directly under the top level
    Range* keep;        // where this container's text is to be kept
    const char* start;  // where it began
};

struct Scanner {
    const Byte* p;
    const Byte* end;

    bool at_end() const { return p >= end; }

    void skip_whitespace() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    // One well-formed UTF-8 sequence (RFC 3629) starting at p.
    bool utf8_sequence() {
        Byte lead = *p;
        int extra;
        Byte low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) extra = 1;
        else if (lead == 0xE0) { extra = 2; low = 0xA0; }
        else if (lead >= 0xE1 && lead <= 0xEC) extra = 2;
        else if (lead == 0xED) { extra = 2; high = 0x9F; }
        else if (lead >= 0xEE && lead <= 0xEF) extra = 2;
        else if (lead == 0xF0) { extra = 3; low = 0x90; }
        else if (lead >= 0xF1 && lead <= 0xF3) extra = 3;
        else if (lead == 0xF4) { extra = 3; high = 0x8F; }
        else return false;
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += extra + 1;
        return true;
    }

    // A string starting at its opening quote. `escaped` tells whether it
    // held any escape, so that a key compared by its raw bytes can be trusted.
    bool string(bool& escaped) {
        ++p;
        escaped = false;
        for (;;) {
            while (p < end && !string_stops.stop[*p]) ++p;
            if (p >= end) return false;
            Byte c = *p;
            if (c == '"') {
                ++p;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (end - p < 2) return false;
                Byte kind = p[1];
                if (kind == 'u') {
                    if (end - p < 6) return false;
                    unsigned code = 0;
                    for (int i = 2; i < 6; ++i) {
                        if (!is_hex(p[i])) return false;
                        code = code * 16 + hex_value(p[i]);
                    }
                    // Surrogate escapes have pairing rules; leave them to the full parser.
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    p += 6;
                } else if (kind != 0 && std::strchr("\"\\/bfnrt", kind)) {
                    p += 2;
                } else {
                    return false;
                }
            } else if (c < 0x20) {
                return false;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
    }

    bool digits() {
        const Byte* start = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        return p > start;
    }

    // A number without an exponent; numbers with one can overflow to an
    // error in the full parser and are left to it.
    bool number() {
        const Byte* start = p;
        if (*p == '-') ++p;
        if (p >= end) return false;
        if (*p == '0') ++p;
        else if (!digits()) return false;
        if (p < end && *p == '.') {
            ++p;
            if (!digits()) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) return false;
        return p - start <= 300;
    }

    bool literal(const char* word, std::size_t length) {
        if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, word, length) != 0) return false;
        p += length;
        return true;
    }
};

bool key_is(const Byte* begin, const Byte* end, const char* name) {
    std::size_t length = std::strlen(name);
    return static_cast<std::size_t>(end - begin) == length && std::memcmp(begin, name, length) == 0;
}

}  // namespace

bool fast_scan_metadata(const std::string& text, MetadataFields& fields) {
    Scanner scan{reinterpret_cast<const Byte*>(text.data()),
                 reinterpret_cast<const Byte*>(text.data()) + text.size()};
    if (!text.empty() && static_cast<Byte>(text[0]) == 0xEF) return false;

    Range version, info_version, requires_dist;
    std::vector<OpenContainer> open;
    Range* keep_next = nullptr;  // the next value is kept here
    bool info_next = false;      // the next value is the top-level `info`
    bool info_open = false;

    for (;;) {
        // A value.
        scan.skip_whitespace();
        if (scan.at_end()) return false;
        const char* value_start = reinterpret_cast<const char*>(scan.p);
        Range* keep = keep_next;
        bool is_info = info_next;
        keep_next = nullptr;
        info_next = false;
        Byte c = *scan.p;
        bool closed_value = true;
        if (c == '{' || c == '[') {
            bool is_object = c == '{';
            if (open.empty()) fields.is_object = is_object;
            if (is_info) {
                fields.info_is_object = is_object;
                info_open = is_object;
            }
            open.push_back({is_object, is_info && is_object, keep, value_start});
            ++scan.p;
            scan.skip_whitespace();
            if (scan.at_end()) return false;
            if (*scan.p == (is_object ? '}' : ']')) {
                // Empty: closed below like any other container.
            } else if (is_object) {
                closed_value = false;  // a key follows
            } else {
                continue;  // the first element
            }
        } else {
            if (is_info) fields.info_is_object = false;
            bool escaped;
            bool ok = c == '"'   ? scan.string(escaped)
                      : c == 't' ? scan.literal("true", 4)
                      : c == 'f' ? scan.literal("false", 5)
                      : c == 'n' ? scan.literal("null", 4)
                      : (c == '-' || (c >= '0' && c <= '9')) ? scan.number()
                                                            : false;
            if (!ok) return false;
            if (keep) *keep = {value_start, reinterpret_cast<const char*>(scan.p)};
        }

        // After a value: close containers, or move on to the next member.
        for (;;) {
            if (closed_value) {
                if (open.empty()) {
                    scan.skip_whitespace();
                    if (!scan.at_end()) return false;
                    goto scanned;
                }
                scan.skip_whitespace();
                if (scan.at_end()) return false;
                OpenContainer& container = open.back();
                Byte next = *scan.p;
                if (next == (container.is_object ? '}' : ']')) {
                    ++scan.p;
                    if (container.keep)
                        *container.keep = {container.start, reinterpret_cast<const char*>(scan.p)};
                    if (container.is_info) info_open = false;
                    open.pop_back();
                    continue;
                }
                if (next != ',') return false;
                ++scan.p;
                if (!container.is_object) break;  // the next element
                scan.skip_whitespace();
            }
            // A member: key, colon, then its value.
            closed_value = true;
            if (scan.at_end() || *scan.p != '"') return false;
            const Byte* key_begin = scan.p + 1;
            bool escaped;
            if (!scan.string(escaped)) return false;
            const Byte* key_end = scan.p - 1;
            std::size_t depth = open.size();
            bool at_top = depth == 1;
            bool in_info = depth == 2 && info_open && open.back().is_info;
            if (at_top || in_info) {
                if (escaped) return false;  // an escaped spelling could still name a kept key
                if (at_top && key_is(key_begin, key_end, "info")) {
                    fields.has_info = true;
                    fields.info_is_object = false;
                    fields.info_has_version = false;
                    fields.info_has_requires_dist = false;
                    info_version = Range();
                    requires_dist = Range();
                    info_next = true;
                } else if (at_top && key_is(key_begin, key_end, "version")) {
                    fields.has_version = true;
                    keep_next = &version;
                } else if (in_info && key_is(key_begin, key_end, "version")) {
                    fields.info_has_version = true;
                    keep_next = &info_version;
                } else if (in_info && key_is(key_begin, key_end, "requires_dist")) {
                    fields.info_has_requires_dist = true;
                    keep_next = &requires_dist;
                }
            }
            scan.skip_whitespace();
            if (scan.at_end() || *scan.p != ':') return false;
            ++scan.p;
            break;  // the member's value
        }
    }

scanned:
    // The kept values are valid JSON by now; the library builds them.
    if (fields.has_version) fields.version = nlohmann::json::parse(version.begin, version.end);
    if (fields.info_has_version)
        fields.info_version = nlohmann::json::parse(info_version.begin, info_version.end);
    if (fields.info_has_requires_dist)
        fields.requires_dist = nlohmann::json::parse(requires_dist.begin, requires_dist.end);
    return true;
}

}  // namespace index_client
