/*
 * Implements the wheel-format helpers: a streaming SHA-256 over an OpenSSL digest context, hex and
 * unpadded URL-safe base64 encoders that together give RECORD's "sha256=..." spelling, a small CSV
 * reader and writer for RECORD lines, a reader for header lines of email-style metadata, a
 * splitter for dist-info folder names, a checker for member names, and string-only path
 * arithmetic. The hash helpers feed each other in one direction: Sha256 yields raw bytes,
 * urlsafe_base64_unpadded encodes them, and record_hash adds the prefix. relative_path and
 * path_within normalize their inputs with normalize_path before comparing, while join_path joins
 * the text as given.
 */
#include "installer/wheel_parts.h"

#include <openssl/evp.h>

#include <cctype>

namespace tarnwick::installer::detail {

// Holds the OpenSSL context behind the pimpl pointer so the header need not include OpenSSL; one
// context serves the whole object's life.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

// The context is created and set to SHA-256 at once, so update can be called straight after
// construction without a separate start step.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

// Frees the context the constructor made; copying is deleted in the header, so each context has
// exactly one owner.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->context, data, size);
}

// Finalizes the context and returns the raw digest bytes, as many as OpenSSL reports; pass them to
// to_hex or record_hash for text.
std::string Sha256::digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, bytes, &length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Two lowercase digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

// Base64 with '-' and '_' in place of '+' and '/' and no '=' padding: each full group of three
// bytes gives four characters, and a trailing one or two bytes give two or three. A 32-byte digest
// is ten full groups plus two bytes, so 40 + 3 = 43 characters.
std::string urlsafe_base64_unpadded(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
        text.push_back(alphabet[(value >> 18) & 63]);
        text.push_back(alphabet[(value >> 12) & 63]);
        text.push_back(alphabet[(value >> 6) & 63]);
        text.push_back(alphabet[value & 63]);
    }
    // rest is 0, 1 or 2 here; the leftover bytes are shifted into the top of a 24-bit group with
    // zeros below, and only the characters those bytes cover are emitted.
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text.push_back(alphabet[(value >> 18) & 63]);
        text.push_back(alphabet[(value >> 12) & 63]);
        if (rest == 2) text.push_back(alphabet[(value >> 6) & 63]);
    }
    return text;
}

// Expects raw digest bytes, not hex.
std::string record_hash(const std::string& digest) {
    return "sha256=" + urlsafe_base64_unpadded(digest);
}

// One-shot form for a whole buffer held in memory.
std::string record_hash_of(const std::string& contents) {
    Sha256 hash;
    hash.update(contents.data(), contents.size());
    return record_hash(hash.digest());
}

namespace {

// One CSV field starting at `pos`; leaves `pos` on the separator or line end.
std::string csv_field(const std::string& line, std::size_t& pos) {
    // A field opening with a quote is read up to its closing quote, with a doubled quote standing
    // for one; an unterminated quote takes the rest of the line. Characters after the closing
    // quote, up to the comma, are appended unquoted, so "a"b reads as ab.
    std::string field;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (pos < line.size()) {
            if (line[pos] == '"') {
                if (pos + 1 < line.size() && line[pos + 1] == '"') {
                    field.push_back('"');
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            field.push_back(line[pos++]);
        }
    }
    while (pos < line.size() && line[pos] != ',') field.push_back(line[pos++]);
    return field;
}

// Quotes only fields holding a comma, quote, CR or LF, doubling each quote inside, so plain paths
// are written unchanged.
std::string csv_quoted(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace

// entries is cleared first, so on failure it holds the lines before the bad one. Lines are split
// on LF with a trailing CR dropped, and blank lines are skipped.
bool parse_record(const std::string& text, std::vector<RecordEntry>& entries, std::string& error) {
    entries.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // After the last line start passes the text's size and the loop ends; a final line without
        // LF is still read.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::size_t pos = 0;
        RecordEntry entry;
        entry.path = csv_field(line, pos);
        // ++pos steps over the comma; a line holding only a path leaves hash and size empty.
        if (pos < line.size()) entry.hash = csv_field(line, ++pos);
        if (pos < line.size()) entry.size = csv_field(line, ++pos);
        // Anything left after the third field means a fourth comma; a line must also name a path.
        if (pos < line.size() || entry.path.empty()) {
            error = "malformed RECORD line: " + line;
            return false;
        }
        // A non-empty hash must start with "sha256=" or otherwise carry an '='; the digest value
        // itself is not checked here.
        if (!entry.hash.empty() && entry.hash.rfind("sha256=", 0) != 0 &&
            entry.hash.find('=') == std::string::npos) {
            error = "malformed RECORD hash: " + line;
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// Each entry becomes path,hash,size plus LF; the size is written as stored, unquoted.
std::string format_record(const std::vector<RecordEntry>& entries) {
    std::string text;
    for (const RecordEntry& entry : entries) {
        text += csv_quoted(entry.path) + "," + csv_quoted(entry.hash) + "," + entry.size + "\n";
    }
    return text;
}

// Matching is case-sensitive and needs the key at the start of the line followed at once by ':';
// "Name:" matches key "Name" but "name:" and "Name :" do not. Continuation lines are not joined.
std::string header_value(const std::string& text, const std::string& key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The headers end at the first empty line; the body follows.
        if (end == start || (end == start + 1 && text[start] == '\r')) break;
        if (end - start > key.size() && text[start + key.size()] == ':' &&
            text.compare(start, key.size(), key) == 0) {
            // Leading blanks and tabs and trailing spaces and CR are trimmed: "Version:  1.0 \r"
            // gives "1.0".
            std::size_t value = start + key.size() + 1;
            while (value < end && (text[value] == ' ' || text[value] == '\t')) ++value;
            std::size_t stop = end;
            while (stop > value && (text[stop - 1] == '\r' || text[stop - 1] == ' ')) --stop;
            return text.substr(value, stop - value);
        }
        start = end + 1;
    }
    return "";
}

// For "foo_bar-1.0.dist-info" with suffix ".dist-info" the stem is "foo_bar-1.0", giving name
// "foo_bar" and version "1.0". A folder equal to the suffix alone is rejected, and name and
// version are left untouched on any false return.
bool split_name_version(const std::string& folder, const std::string& suffix, std::string& name,
                        std::string& version) {
    if (folder.size() <= suffix.size() ||
        folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string stem = folder.substr(0, folder.size() - suffix.size());
    // Names and versions in these folder names have their "-" replaced by
    // "_", so the one "-" separates them.
    std::size_t dash = stem.find('-');
    // Rejects a stem with no dash, a dash first or last, or a second dash, as in "a-b-1.0".
    if (dash == std::string::npos || dash == 0 || dash + 1 == stem.size() ||
        stem.find('-', dash + 1) != std::string::npos)
        return false;
    name = stem.substr(0, dash);
    version = stem.substr(dash + 1);
    return true;
}

// The whole-name checks run before the segment walk; the first problem found is the one reported.
std::string member_name_problem(const std::string& name) {
    if (name.empty()) return "an empty member name";
    if (name.find('\\') != std::string::npos) return "a backslash in the member name";
    if (name.front() == '/') return "an absolute path";
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return "a drive letter";
    if (name.find('\0') != std::string::npos) return "a NUL byte in the member name";
    std::size_t start = 0;
    // The <= lets the loop see the segment after a trailing slash: "pkg/" yields an empty last
    // segment, which is allowed, while "a//b" yields an empty middle one, which is not.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string segment = name.substr(start, end - start);
        if (segment == "..") return "a '..' segment";
        if (segment == ".") return "a '.' segment";
        // A trailing slash marks a folder; an empty segment elsewhere is "//".
        if (segment.empty() && end != name.size()) return "an empty path segment";
        start = end + 1;
    }
    return "";
}

// Joins as text with exactly one added slash; an empty relative returns base unchanged.
std::string join_path(const std::string& base, const std::string& relative) {
    if (relative.empty()) return base;
    if (!base.empty() && base.back() == '/') return base + relative;
    return base + "/" + relative;
}

// Both paths are normalized and split into segments after the leading '/'; segments shared from
// the front are dropped, each remaining segment of from_folder becomes "..", and the rest of the
// target follows. From "/a/b" to "/a/c/d" gives "../c/d"; equal paths give ".".
std::string relative_path(const std::string& from_folder, const std::string& to) {
    std::string from = normalize_path(from_folder);
    std::string target = normalize_path(to);
    auto split = [](const std::string& path) {
        std::vector<std::string> parts;
        std::size_t start = 1;
        while (start < path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    std::vector<std::string> a = split(from), b = split(target);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    std::string relative;
    for (std::size_t i = common; i < a.size(); ++i) relative += relative.empty() ? ".." : "/..";
    for (std::size_t i = common; i < b.size(); ++i) relative += (relative.empty() ? "" : "/") + b[i];
    return relative.empty() ? "." : relative;
}

// Compares whole segments, so "/a/bc" is not within "/a/b" though it shares the prefix, while the
// folder itself counts as within. A folder of "/" takes any absolute path.
bool path_within(const std::string& path, const std::string& folder) {
    std::string p = normalize_path(path), f = normalize_path(folder);
    if (f == "/") return p.front() == '/';
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace tarnwick::installer::detail
