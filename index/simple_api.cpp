/*
 * Reads the index's JSON simple API and fetches project listings through the transfer engine and
 * the cache. listing_address builds the page address from the normalized project name.
 * fetch_listing sends a conditional request when the cache holds the page. parse_listing uses
 * simdjson to read every file entry, resolving each file's address against the page it came from.
 * resolve_address handles the common plain shapes with string work alone and hands every other
 * shape to libcurl's URL parser. get_listing waits for a single fetch by turning the engine's loop
 * itself.
 */
#include "index/simple_api.h"

#include <curl/curl.h>
#include <simdjson.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::index {

// Separators are folded wherever they appear, so "Foo__Bar.baz" gives "foo-bar-baz" and "_x" gives
// "-x". tolower receives an unsigned char value, so bytes above 127 are passed without undefined
// behaviour.
std::string normalize_project_name(const std::string& name) {
    std::string normalized;
    normalized.reserve(name.size());
    bool in_separator_run = false;
    for (unsigned char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            if (!in_separator_run) normalized += '-';
            in_separator_run = true;
            continue;
        }
        in_separator_run = false;
        normalized += static_cast<char>(std::tolower(c));
    }
    return normalized;
}

namespace {

// Characters that no URL parser rewrites: with only these, an address means
// exactly its text.
bool plain_address_character(unsigned char c) {
    // There is no '%', '?', '#' or ':' here, so a plain text has no percent escapes to normalize
    // and no query, fragment or port inside the path.
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '+' || c == '=' ||
           c == '!' || c == ',' || c == '@';
}

bool plain_text(std::string_view text) {
    for (unsigned char c : text)
        if (!plain_address_character(c)) return false;
    return true;
}

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    // The `<=` also visits the segment after a trailing '/'. So "/a/" yields "", "a", "", and
    // "/a/../b" stops at "..".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// "http://host[:port]" and the path, for an address of the plain shape
// (lowercase scheme and host, no user, query or fragment, plain path
// without dot segments or empty segments). Nothing for any other shape.
std::optional<std::pair<std::string_view, std::string_view>> split_plain_address(std::string_view address) {
    std::size_t authority = 0;
    if (address.rfind("https://", 0) == 0)
        authority = 8;
    else if (address.rfind("http://", 0) == 0)
        authority = 7;
    else
        return std::nullopt;
    std::size_t path = address.find('/', authority);
    if (path == std::string_view::npos || path == authority) return std::nullopt;
    // host[:port]: a lowercase name or address and a port of digits.
    std::string_view host_and_port = address.substr(authority, path - authority);
    std::size_t colon = host_and_port.find(':');
    std::string_view host = host_and_port.substr(0, colon);
    if (host.empty()) return std::nullopt;
    // The host check excludes user info (its '@'), bracketed IPv6 hosts and uppercase names that a
    // parser would rewrite.
    for (char c : host)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
              c == '-'))
            return std::nullopt;
    if (colon != std::string_view::npos) {
        std::string_view port = host_and_port.substr(colon + 1);
        // The port allows one to five digits, so "host:8080" passes while "host:" and
        // "host:123456" do not.
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string_view rest = address.substr(path);
    if (!plain_text(rest) || rest.find("//") != std::string_view::npos || has_dot_segment(rest)) return std::nullopt;
    return std::make_pair(address.substr(0, path), rest);
}

// The common cases of an index page: an absolute address of the plain shape
// stays as it is; a plain relative path (`../../packages/...`, `x.whl`) is
// merged with the page's folder and its dot segments removed, as RFC 3986
// resolves it. Every other shape is left to libcurl's parser, which costs a
// few microseconds per address, a large share of reading a listing of
// thousands of files.
std::optional<std::string> resolve_plain_address(const std::string& base, const std::string& reference) {
    // A reference that is already a plain absolute address needs no base at all.
    if (split_plain_address(reference)) return reference;
    auto parts = split_plain_address(base);
    // Only a plain relative path is merged here. A host-relative "/x", a "//x", anything holding
    // ':', '?', '#' or '%', and an empty reference all go to libcurl.
    if (!parts || reference.empty() || reference[0] == '/' || !plain_text(reference) ||
        reference.find("//") != std::string::npos)
        return std::nullopt;
    // The base path is kept up to and including its last '/', so "/simple/alpha/" stays whole and
    // "/simple/alpha/index.json" becomes "/simple/alpha/".
    std::string_view folder = parts->second.substr(0, parts->second.rfind('/') + 1);
    std::string merged;
    merged.reserve(folder.size() + reference.size());
    merged.append(folder);
    merged.append(reference);
    // Segments after the leading '/'; "." and ".." never climb above the root.
    std::vector<std::string_view> kept;
    // The folder ends with '/' and the reference neither starts with '/' nor holds "//", so merged
    // starts with '/' and has no empty segments. The views in kept point into merged, which lives
    // until resolved is built.
    std::string_view path = merged;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        bool last = end == std::string_view::npos;
        if (last) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") {
            if (segment == ".." && !kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();  // "a/.." names the folder: keep its '/'
        } else {
            kept.push_back(segment);
        }
        start = end + 1;
    }
    // The result is the scheme and authority followed by each kept segment with its leading '/'.
    std::string resolved(parts->first);
    for (std::string_view segment : kept) {
        resolved += '/';
        resolved.append(segment);
    }
    if (kept.empty()) resolved += '/';
    return resolved;
}

}  // namespace

std::string resolve_address(const std::string& base, const std::string& reference) {
    // The plain shapes need no parser; every other shape goes through a libcurl URL handle.
    if (auto plain = resolve_plain_address(base, reference)) return *std::move(plain);
    CURLU* address = curl_url();
    // When no handle can be made, or when either set or the final get fails, the reference comes
    // back as given.
    if (!address) return reference;
    std::string resolved = reference;
    // Setting a relative reference on a handle that holds the base resolves
    // it the way RFC 3986 says, dot segments included.
    if (curl_url_set(address, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(address, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        // curl_url_get allocates the text, so it is copied and then released with curl_free.
        if (curl_url_get(address, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            resolved = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(address);
    return resolved;
}

std::string listing_address(const std::string& index_url, const std::string& name) {
    std::string base = index_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/simple/" + normalize_project_name(name) + "/";
}

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

std::string lowercase_hex(std::string_view text) {
    std::string result(text);
    // Every character is lowercased; characters that are not hex pass through, since nothing is
    // validated here.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string sha256_of(element hashes) {
    std::string_view value;
    // A `hashes` value that is not an object, or has no string sha256, gives "".
    if (hashes["sha256"].get(value) == simdjson::SUCCESS) return lowercase_hex(value);
    return {};
}

// "core-metadata" is the current key; older indexes send only
// "dist-info-metadata". Either is true, false, or a table of hashes.
void read_core_metadata(object entry, DistributionFile& file) {
    // The first key present decides, even when its value is neither a bool nor an object:
    // core_metadata then stays false and "dist-info-metadata" is not consulted. So
    // {"core-metadata": false, "dist-info-metadata": true} gives false.
    for (const char* key : {"core-metadata", "dist-info-metadata"}) {
        element value;
        if (entry[key].get(value) != simdjson::SUCCESS) continue;
        bool offered = false;
        if (value.get(offered) == simdjson::SUCCESS) {
            file.core_metadata = offered;
        } else if (value.is_object()) {
            file.core_metadata = true;
            // An object without a sha256 still counts as offered, with an empty hash.
            file.core_metadata_sha256 = sha256_of(value);
        }
        return;
    }
}

void read_yanked(object entry, DistributionFile& file) {
    element value;
    // When `yanked` is missing, or is neither a bool nor a string, the file stays not yanked.
    if (entry["yanked"].get(value) != simdjson::SUCCESS) return;
    bool yanked = false;
    std::string_view reason;
    if (value.get(yanked) == simdjson::SUCCESS) {
        file.yanked = yanked;
    } else if (value.get(reason) == simdjson::SUCCESS) {
        // A reason string means yanked, even an empty one.
        file.yanked = true;
        file.yanked_reason = std::string(reason);
    }
}

Fetched<DistributionFile> read_file_entry(element item, const std::string& page_url) {
    object entry;
    // The first malformed entry fails the whole listing, because parse_listing returns on it.
    if (item.get(entry) != simdjson::SUCCESS) return Fetched<DistributionFile>::failure("a file entry is not an object");
    DistributionFile file;
    std::string_view text;
    if (entry["filename"].get(text) != simdjson::SUCCESS)
        return Fetched<DistributionFile>::failure("a file entry has no filename");
    file.filename = std::string(text);
    if (entry["url"].get(text) != simdjson::SUCCESS)
        return Fetched<DistributionFile>::failure("file " + file.filename + " has no url");
    // The address is resolved against the page the listing was found at, so a relative link
    // becomes absolute.
    file.url = resolve_address(page_url, std::string(text));
    element hashes;
    if (entry["hashes"].get(hashes) == simdjson::SUCCESS) file.sha256 = sha256_of(hashes);
    // An empty requires-python string is treated as absent.
    if (entry["requires-python"].get(text) == simdjson::SUCCESS && !text.empty())
        file.requires_python = std::string(text);
    std::uint64_t size = 0;
    // Only a non-negative integer fits uint64_t; a negative or fractional size leaves size unset.
    if (entry["size"].get(size) == simdjson::SUCCESS) file.size = size;
    if (entry["upload-time"].get(text) == simdjson::SUCCESS) file.upload_time = std::string(text);
    read_core_metadata(entry, file);
    read_yanked(entry, file);
    return {std::move(file), {}};
}

}  // namespace

Fetched<ProjectListing> parse_listing(const std::string& document, const std::string& page_url) {
    auto failure = [&](const std::string& why) {
        return Fetched<ProjectListing>::failure("Malformed project listing at " + page_url + ": " + why);
    };
    // A fresh parser is made per call. Every string_view read from it points into the parser's
    // buffer, so each text is copied into a std::string before the parser is destroyed on return.
    simdjson::dom::parser parser;
    element root;
    if (auto error = parser.parse(document).get(root); error != simdjson::SUCCESS)
        return failure(simdjson::error_message(error));
    object top;
    if (root.get(top) != simdjson::SUCCESS) return failure("not a JSON object");
    ProjectListing listing;
    std::string_view text;
    if (top["name"].get(text) == simdjson::SUCCESS) listing.name = std::string(text);
    simdjson::dom::array versions;
    // A missing or non-array `versions` is tolerated and non-string versions are skipped, whereas
    // a missing `files` fails the listing.
    if (top["versions"].get(versions) == simdjson::SUCCESS)
        for (element version : versions)
            if (version.get(text) == simdjson::SUCCESS) listing.versions.emplace_back(text);
    simdjson::dom::array files;
    if (top["files"].get(files) != simdjson::SUCCESS) return failure("no list of files");
    for (element item : files) {
        auto file = read_file_entry(item, page_url);
        if (!file.ok()) return failure(file.error);
        listing.files.push_back(std::move(file.value));
    }
    return {std::move(listing), {}};
}

}  // namespace tarnwick::index

#include "index/cache.h"

namespace tarnwick::index {

namespace {

// Sent as a raw header line, it asks the index for the JSON form of the listing that parse_listing
// reads.
constexpr const char* listing_media_type = "Accept: application/vnd.pypi.simple.v1+json";

}  // namespace

void fetch_listing(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                   const std::string& name, std::function<void(Fetched<ProjectListing>)> done) {
    std::string url = listing_address(index_url, name);
    Request request;
    request.url = url;
    request.headers = {listing_media_type};
    request.compressed = true;
    // On a cache hit the validators become conditional headers. submit adds each one only when it
    // is non-empty, so a page cached with only an ETag sends only If-None-Match.
    std::optional<CachedListing> cached = cache.load_listing(url);
    if (cached) {
        request.if_none_match = cached->etag;
        request.if_modified_since = cached->last_modified;
    }
    // cache is captured by reference because the completion runs later, from the engine's loop.
    // url, name and the cached copy are captured by value because this function has returned by
    // then.
    engine.submit(std::move(request), [&cache, url, name, cached = std::move(cached),
                                       done = std::move(done)](Response response) {
        using Result = Fetched<ProjectListing>;
        if (!response.ok()) return done(Result::failure(response.error));
        // A 304 reuses the cached body, resolved against the cached page_url where it was last
        // found. A 304 without a cached entry falls through to the status message below.
        if (response.status == 304 && cached) return done(parse_listing(cached->body, cached->page_url));
        if (response.status == 404) return done(Result::failure("No project named " + name + " on the index (" + url + ")"));
        // Every status other than 200, a 304 with a cached page, and 404 is a failure naming the
        // status; this includes other 2xx codes.
        if (response.status != 200)
            return done(Result::failure("The index answered " + std::to_string(response.status) + " for " + url));
        // Addresses in the page are relative to where it was finally found.
        std::string page = response.effective_url.empty() ? url : response.effective_url;
        // The body is parsed here, before the store below moves it into the cache.
        Result listing = parse_listing(response.body, page);
        // A page without validators could not be revalidated: not kept.
        // A failed store only costs a refetch next time.
        if (listing.ok() && (!response.etag.empty() || !response.last_modified.empty()))
            cache.store_listing({url, page, response.etag, response.last_modified, std::move(response.body)});
        done(std::move(listing));
    });
}

Fetched<ProjectListing> get_listing(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                                    const std::string& name) {
    // The completion sets this. It may already have run inside submit when a transfer cannot
    // start, in which case the loop does not turn at all.
    std::optional<Fetched<ProjectListing>> result;
    fetch_listing(engine, cache, index_url, name, [&result](Fetched<ProjectListing> listing) {
        result = std::move(listing);
    });
    while (!result && engine.active() > 0) engine.run_once();
    // If the engine has no transfers left and no result arrived, a failure is returned rather than
    // waiting forever.
    if (!result) return Fetched<ProjectListing>::failure("The listing of " + name + " was not fetched");
    return std::move(*result);
}

}  // namespace tarnwick::index
