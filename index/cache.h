#pragma once

// The disk cache shared by every project and process. Entries that never
// change (a file by its sha256, a wheel's metadata, a release's dependency
// data) are kept for good; project listings are kept with the server's
// validators and revalidated. Every entry is written to a staged file and
// renamed into place, so readers never see a torn entry.

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::index {

struct CachedListing {
    std::string url;
    std::string page_url;  // where the page was found, after redirects
    std::string etag;
    std::string last_modified;
    std::string body;
};

struct ReleaseDependencies {
    std::vector<std::string> requires_dist;
    std::optional<std::string> requires_python;
};

class Cache {
public:
    // `refresh`: nothing is read from the cache, but what is fetched is
    // still stored.
    explicit Cache(std::string root, bool refresh = false);
    // The root from TARNWICK_CACHE_DIR, XDG_CACHE_HOME or the home folder.
    static Cache from_environment(bool refresh = false);

    const std::string& root() const { return root_; }
    bool refresh() const { return refresh_; }

    // Wheel metadata, keyed by the file's sha256, else by its address.
    std::optional<std::string> load_metadata(const std::string& sha256, const std::string& url) const;
    std::string store_metadata(const std::string& sha256, const std::string& url, const std::string& text) const;

    std::optional<CachedListing> load_listing(const std::string& url) const;
    std::string store_listing(const CachedListing& listing) const;

    std::optional<ReleaseDependencies> load_release(const std::string& url) const;
    std::string store_release(const std::string& url, const ReleaseDependencies& release) const;

    // Where a downloaded file lives: files-v1/<sha256[0:2]>/<sha256>/<filename>.
    // Empty when the hash or name is unfit for a path.
    std::string file_path(const std::string& sha256, const std::string& filename) const;
    // That path when the file is already there (and refresh is off).
    std::optional<std::string> cached_file(const std::string& sha256, const std::string& filename) const;

private:
    std::string root_;
    bool refresh_;
};

// Lowercase hex sha256 of `text`.
std::string sha256_hex(const std::string& text);

}  // namespace tarnwick::index
