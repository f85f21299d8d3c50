/*
 * Keeps cache entries as files under the root, in one folder per kind (metadata-v1, simple-v1,
 * releases-v1, files-v1), then a folder named by the key's first two characters, then the key.
 * Keys are sha256 hex: the hash the caller supplies, or one computed from the address. With
 * refresh set every load returns nothing, while stores still write. Listing and release loads also
 * return nothing when the stored text is not in the shape their store wrote. Each store writes
 * through platform::write_file_atomically and passes back the string it returns.
 */
#include "index/cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace tarnwick::index {

namespace {

using platform::join_path;

// Exactly 64 lowercase hex digits; an uppercase hash fails, so metadata falls back to the address
// key and file_path returns empty.
bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

// Entries spread over 256 folders by the first two digits of their key.
std::string sharded(const std::string& root, const std::string& bucket, const std::string& key,
                    const std::string& suffix) {
    // Key "ab12…" with suffix ".METADATA" gives <root>/metadata-v1/ab/ab12….METADATA.
    return join_path(join_path(join_path(root, bucket), key.substr(0, 2)), key + suffix);
}

std::string metadata_key(const std::string& sha256, const std::string& url) {
    // The "u" is not a hex digit, so a key derived from an address can never equal a file hash;
    // its shard folder is "u" plus one digit.
    return is_sha256_hex(sha256) ? sha256 : "u" + sha256_hex(url);
}

}  // namespace

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string result;
    // Each digest byte becomes two digits, high half first: 0x3c gives "3c", and sha256's 32 bytes
    // give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        result += digits[digest[i] >> 4];
        result += digits[digest[i] & 0xF];
    }
    return result;
}

Cache::Cache(std::string root, bool refresh) : root_(std::move(root)), refresh_(refresh) {}

Cache Cache::from_environment(bool refresh) { return Cache(platform::cache_root(), refresh); }

std::optional<std::string> Cache::load_metadata(const std::string& sha256, const std::string& url) const {
    if (refresh_) return std::nullopt;
    // The metadata text comes back as stored, without any parsing.
    return platform::read_file(sharded(root_, "metadata-v1", metadata_key(sha256, url), ".METADATA"));
}

std::string Cache::store_metadata(const std::string& sha256, const std::string& url,
                                  const std::string& text) const {
    return platform::write_file_atomically(
        sharded(root_, "metadata-v1", metadata_key(sha256, url), ".METADATA"), text);
}

// A listing entry is one line of JSON (address and validators), a line end,
// then the page exactly as received.
std::optional<CachedListing> Cache::load_listing(const std::string& url) const {
    if (refresh_) return std::nullopt;
    auto text = platform::read_file(sharded(root_, "simple-v1", sha256_hex(url), ".json"));
    if (!text) return std::nullopt;
    auto line_end = text->find('\n');
    // Without a line end there is no header, and the entry counts as absent.
    if (line_end == std::string::npos) return std::nullopt;
    // Parsing without exceptions turns a broken header into a discarded value, which is not an
    // object and so is rejected.
    auto header = nlohmann::json::parse(text->begin(), text->begin() + static_cast<long>(line_end), nullptr, false);
    // A header naming another address is not used, so a page is only served for the address it was
    // stored under.
    if (!header.is_object() || header.value("url", "") != url) return std::nullopt;
    CachedListing listing;
    listing.url = url;
    // A missing page_url falls back to the address, and missing validators to empty.
    listing.page_url = header.value("page_url", url);
    listing.etag = header.value("etag", "");
    listing.last_modified = header.value("last_modified", "");
    listing.body = text->substr(line_end + 1);
    return listing;
}

std::string Cache::store_listing(const CachedListing& listing) const {
    // dump() without indent writes the header on one line and escapes line ends inside strings, so
    // the first line end always ends the header.
    nlohmann::json header = {{"url", listing.url}, {"page_url", listing.page_url}, {"etag", listing.etag}, {"last_modified", listing.last_modified}};
    std::string text = header.dump() + "\n" + listing.body;
    return platform::write_file_atomically(sharded(root_, "simple-v1", sha256_hex(listing.url), ".json"), text);
}

std::optional<ReleaseDependencies> Cache::load_release(const std::string& url) const {
    if (refresh_) return std::nullopt;
    auto text = platform::read_file(sharded(root_, "releases-v1", sha256_hex(url), ".json"));
    if (!text) return std::nullopt;
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    ReleaseDependencies release;
    // A missing list reads as empty, and items that are not strings are skipped.
    for (const auto& item : document.value("requires_dist", nlohmann::json::array()))
        if (item.is_string()) release.requires_dist.push_back(item.get<std::string>());
    if (auto found = document.find("requires_python"); found != document.end() && found->is_string())
        release.requires_python = found->get<std::string>();
    return release;
}

std::string Cache::store_release(const std::string& url, const ReleaseDependencies& release) const {
    nlohmann::json document = {{"requires_dist", release.requires_dist}};
    // An absent requires_python is stored as JSON null, which load_release reads back as absent.
    document["requires_python"] = release.requires_python ? nlohmann::json(*release.requires_python) : nlohmann::json();
    return platform::write_file_atomically(sharded(root_, "releases-v1", sha256_hex(url), ".json"),
                                           document.dump());
}

std::string Cache::file_path(const std::string& sha256, const std::string& filename) const {
    // Names that could reach outside the entry's folder or cut the path short give no path at all.
    if (!is_sha256_hex(sha256) || filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos || filename.find('\0') != std::string::npos)
        return {};
    return join_path(join_path(sharded(root_, "files-v1", sha256, ""), ""), filename);
}

std::optional<std::string> Cache::cached_file(const std::string& sha256, const std::string& filename) const {
    if (refresh_) return std::nullopt;
    std::string path = file_path(sha256, filename);
    // Only an existing regular file counts as cached.
    if (path.empty() || !platform::is_regular_file(path)) return std::nullopt;
    return path;
}

}  // namespace tarnwick::index
