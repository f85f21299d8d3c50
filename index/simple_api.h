#pragma once

// The index's simple API in its JSON form: one project's listing of files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/transfer.h"

namespace tarnwick::index {

struct DistributionFile {
    std::string filename;
    std::string url;  // absolute: relative addresses resolved against the page
    std::string sha256;  // lowercase hex; empty when the index gives none
    std::optional<std::string> requires_python;
    bool yanked = false;
    std::string yanked_reason;
    std::optional<std::uint64_t> size;
    // The index serves `<url>.metadata`, the core metadata of the file.
    bool core_metadata = false;
    std::string core_metadata_sha256;
    std::string upload_time;
};

struct ProjectListing {
    std::string name;
    std::vector<std::string> versions;
    std::vector<DistributionFile> files;
};

// The name as the index files it: lowercase, every run of '-', '_' and '.'
// one '-'.
std::string normalize_project_name(const std::string& name);

// `reference` resolved against `base` as a browser would (`../../x` and
// `/x` included). The reference itself when it cannot be resolved.
std::string resolve_address(const std::string& base, const std::string& reference);

// `<index>/simple/<normalized name>/`
std::string listing_address(const std::string& index_url, const std::string& name);

// Reads a listing document; file addresses are resolved against `page_url`.
Fetched<ProjectListing> parse_listing(const std::string& document, const std::string& page_url);

}  // namespace tarnwick::index

namespace tarnwick::index {

class Cache;

// Fetches one project's listing through the cache: a cached page with
// validators is revalidated with a conditional request (304 keeps it), a
// page without them is fetched again. `done` runs from the engine's loop;
// the cache is used from there too, so it must outlive the transfer.
void fetch_listing(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                   const std::string& name, std::function<void(Fetched<ProjectListing>)> done);

// The same, waited for (other submitted transfers move on meanwhile).
Fetched<ProjectListing> get_listing(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                                    const std::string& name);

}  // namespace tarnwick::index
