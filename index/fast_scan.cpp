#include "index/fast_scan.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tarnwick::index {
namespace {

using Byte = unsigned char;

// Bytes a string run ends at: the quote, the backslash, control characters
// and the lead bytes of multi-byte UTF-8 sequences.
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    }
};
constexpr StopTable string_stops;

// The first byte at or after `p` that ends a plain run of string text.
// Metadata documents are mostly string text (descriptions, file names,
// addresses, digests), so runs are searched sixteen bytes at a time.
const Byte* end_of_plain_run(const Byte* p, const Byte* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed comparison with the space catches control characters and
        // every byte of 0x80 or more in one step.
        __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote),
                                                  _mm_cmpeq_epi8(block, backslash)),
                                     _mm_cmplt_epi8(block, space));
        int mask = _mm_movemask_epi8(stops);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && !string_stops.stop[*p]) ++p;
    return p;
}

int hex_value(Byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at `p`, or -1.
long code_unit(const Byte* p) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(p[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The text of a string that the quick pass has already found valid, with its
// escapes decoded; [begin, end) lies between the quotes.
std::string decoded_string(const Byte* begin, const Byte* end) {
    std::string text;
    for (const Byte* p = begin; p < end;) {
        if (*p != '\\') {
            text += static_cast<char>(*p++);
            continue;
        }
        Byte kind = p[1];
        if (kind != 'u') {
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            text += to[std::strchr(from, kind) - from];
            p += 2;
            continue;
        }
        unsigned long code_point = static_cast<unsigned long>(code_unit(p + 2));
        p += 6;
        if (is_high_surrogate(static_cast<long>(code_point))) {
            unsigned long low = static_cast<unsigned long>(code_unit(p + 2));
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        }
        append_utf8(text, code_point);
    }
    return text;
}

// Whether the library, which reads a number with strtod after putting the
// locale's decimal point in place of '.', gets a finite value: it reports
// the number as an error otherwise.
bool reads_as_finite(const Byte* begin, const Byte* end) {
    std::string token(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end));
    const std::lconv* locale = std::localeconv();
    char point = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    for (char& c : token)
        if (c == '.') c = point;
    return std::isfinite(std::strtod(token.c_str(), nullptr));
}

struct Range {
    const char* begin = nullptr;
    const char* end = nullptr;
};

// A container that is open.
struct OpenContainer {
    Byte closer;        // '}' or ']'
    bool is_info;       // the `info` object directly under the top level
    Range* keep;        // where its text is kept, if it is a kept value
    const Byte* start;  // its opening bracket
};

class QuickPass {
public:
    QuickPass(std::string_view text, MetadataFields& fields)
        : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()), fields_(fields) {}

    bool run() {
        if (!skip_byte_order_mark()) return false;
        for (;;) {
            skip_whitespace();
            if (at_end()) return false;
            if (*p_ == '{' || *p_ == '[') {
                open_container();
                if (!container_closes_at_once()) {
                    if (open_.back().closer == ']') continue;  // its first element
                    if (!member_key()) return false;
                    continue;  // the member's value
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: containers close, then the next element or member follows.
            bool more;
            if (!after_value(more)) return false;
            if (!more) return build_kept_values();
        }
    }

private:
    const Byte* p_;
    const Byte* end_;
    MetadataFields& fields_;
    std::vector<OpenContainer> open_;
    bool next_is_info_ = false;   // the next value is the top-level `info`
    Range* next_keep_ = nullptr;  // where the next value's text is kept, if anywhere
    Range version_, info_version_, requires_dist_;

    bool at_end() const { return p_ >= end_; }

    void skip_whitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The library skips a UTF-8 byte order mark before the first token, and
    // only there; any other text starting with its first byte is an error.
    bool skip_byte_order_mark() {
        if (at_end() || *p_ != 0xEF) return true;
        if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
        p_ += 3;
        return true;
    }

    // What the value about to be read is to the kept fields; the next value
    // starts with a clean slate.
    bool take_role(Range*& keep) {
        bool is_info = next_is_info_;
        keep = next_keep_;
        next_is_info_ = false;
        next_keep_ = nullptr;
        return is_info;
    }

    void open_container() {
        Range* keep;
        bool is_info = take_role(keep);
        bool is_object = *p_ == '{';
        if (open_.empty()) fields_.is_object = is_object;
        if (is_info) fields_.info_is_object = is_object;
        open_.push_back({static_cast<Byte>(is_object ? '}' : ']'), is_info && is_object, keep, p_});
        ++p_;
    }

    // An empty container: leaves it open for after_value to close.
    bool container_closes_at_once() {
        skip_whitespace();
        return !at_end() && *p_ == open_.back().closer;
    }

    bool scalar() {
        Range* keep;
        take_role(keep);
        const Byte* start = p_;
        bool ok;
        switch (*p_) {
            case '"': ok = string(); break;
            case 't': ok = literal("true", 4); break;
            case 'f': ok = literal("false", 5); break;
            case 'n': ok = literal("null", 4); break;
            default: ok = number(); break;
        }
        if (ok && keep) *keep = {reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_)};
        return ok;
    }

    // Closes what ends here and moves past the separator to the next element
    // or member. `more` is false once the top-level value is complete.
    bool after_value(bool& more) {
        for (;;) {
            skip_whitespace();
            if (open_.empty()) {
                more = false;
                // The library reads a NUL byte as the end of the input, so
                // whatever follows one after the value is never looked at.
                return at_end() || *p_ == 0;
            }
            if (at_end()) return false;
            OpenContainer& container = open_.back();
            if (*p_ == container.closer) {
                ++p_;
                if (container.keep)
                    *container.keep = {reinterpret_cast<const char*>(container.start),
                                       reinterpret_cast<const char*>(p_)};
                open_.pop_back();
                continue;
            }
            if (*p_ != ',') return false;
            ++p_;
            more = true;
            if (container.closer == ']') return true;
            skip_whitespace();
            return member_key();
        }
    }

    // A member's key and colon; notes which kept field, if any, its value is.
    // Keys are compared by their decoded text, so "\u0069nfo" names `info`.
    bool member_key() {
        if (at_end() || *p_ != '"') return false;
        const Byte* key_begin = p_ + 1;
        bool escaped = false;
        if (!string(&escaped)) return false;
        const Byte* key_end = p_ - 1;
        bool at_top = open_.size() == 1;
        bool in_info = open_.size() == 2 && open_.back().is_info;
        if (at_top || in_info) {
            std::string decoded;
            std::string_view key(reinterpret_cast<const char*>(key_begin), key_end - key_begin);
            if (escaped) {
                decoded = decoded_string(key_begin, key_end);
                key = decoded;
            }
            note_key(key, at_top);
        }
        skip_whitespace();
        if (at_end() || *p_ != ':') return false;
        ++p_;
        return true;
    }

    // A repeated key replaces the earlier value, as in a full parse.
    void note_key(std::string_view key, bool at_top) {
        if (at_top && key == "info") {
            fields_.has_info = true;
            fields_.info_is_object = false;
            fields_.info_has_version = false;
            fields_.info_has_requires_dist = false;
            info_version_ = Range();
            requires_dist_ = Range();
            next_is_info_ = true;
        } else if (at_top && key == "version") {
            fields_.has_version = true;
            keep_next(version_);
        } else if (!at_top && key == "version") {
            fields_.info_has_version = true;
            keep_next(info_version_);
        } else if (!at_top && key == "requires_dist") {
            fields_.info_has_requires_dist = true;
            keep_next(requires_dist_);
        }
    }

    void keep_next(Range& range) { next_keep_ = &range; }

    // A string from its opening quote; `escaped` tells whether it held any
    // escape.
    bool string(bool* escaped = nullptr) {
        ++p_;
        for (;;) {
            p_ = end_of_plain_run(p_, end_);
            if (at_end()) return false;
            Byte c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (escaped) *escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20 || !utf8_sequence()) {
                return false;
            }
        }
    }

    bool escape() {
        if (end_ - p_ < 2) return false;
        Byte kind = p_[1];
        if (kind == 'u') return unicode_escape();
        if (kind == 0 || std::strchr("\"\\/bfnrt", kind) == nullptr) return false;
        p_ += 2;
        return true;
    }

    // A \uXXXX escape. A high surrogate counts only with a low one escaped
    // right after it; a low surrogate alone is an error.
    bool unicode_escape() {
        if (end_ - p_ < 6) return false;
        long unit = code_unit(p_ + 2);
        if (unit < 0 || is_low_surrogate(unit)) return false;
        p_ += 6;
        if (!is_high_surrogate(unit)) return true;
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        long low = code_unit(p_ + 2);
        if (low < 0 || !is_low_surrogate(low)) return false;
        p_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence (RFC 3629).
    bool utf8_sequence() {
        Byte lead = *p_;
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
        if (end_ - p_ <= extra) return false;
        if (p_[1] < low || p_[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
        p_ += extra + 1;
        return true;
    }

    // Digits; the count of them.
    std::size_t digits() {
        const Byte* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return static_cast<std::size_t>(p_ - start);
    }

    // A number in the JSON grammar whose value the library can hold. Without
    // an exponent, an integer part of at most 308 digits stays below 1e308,
    // so only longer ones and numbers with an exponent are read to find out.
    bool number() {
        const Byte* start = p_;
        if (*p_ == '-') ++p_;
        if (at_end()) return false;
        std::size_t integer_digits;
        if (*p_ == '0') {
            ++p_;
            integer_digits = 1;
        } else if ((integer_digits = digits()) == 0) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (digits() == 0) return false;
        }
        bool exponent = p_ < end_ && (*p_ == 'e' || *p_ == 'E');
        if (exponent) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) return false;
        }
        if (exponent || integer_digits > 308) return reads_as_finite(start, p_);
        return true;
    }

    bool literal(const char* word, std::size_t length) {
        if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
        p_ += length;
        return true;
    }

    // The kept values are valid JSON by now; the library builds them.
    bool build_kept_values() {
        if (fields_.has_version) fields_.version = nlohmann::json::parse(version_.begin, version_.end);
        if (fields_.info_has_version)
            fields_.info_version = nlohmann::json::parse(info_version_.begin, info_version_.end);
        if (fields_.info_has_requires_dist)
            fields_.requires_dist = nlohmann::json::parse(requires_dist_.begin, requires_dist_.end);
        return true;
    }
};

}  // namespace

bool fast_scan_metadata(std::string_view text, MetadataFields& fields) {
    return QuickPass(text, fields).run();
}

}  // namespace tarnwick::index
