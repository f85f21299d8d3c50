#pragma once

// The core metadata (METADATA text) of a distribution on the index, read in
// the cheapest way the index allows, and the JSON interface's dependency
// data for releases that have no wheel.

#include <functional>
#include <string>

#include "index/cache.h"
#include "index/simple_api.h"
#include "index/transfer.h"

namespace tarnwick::index {

// A wheel's METADATA, first from the cache, then from the index's
// `<file url>.metadata` where the listing offers it, else from the wheel
// itself with range requests (its tail for the central directory, then the
// one member), else, when the server ignores ranges, from the whole file.
// Cached for good under the file's sha256 (else its address). For wheels;
// an sdist has only the `.metadata` route. `done` runs from the engine's
// loop, and the cache must outlive the transfers.
void fetch_wheel_metadata(TransferEngine& engine, const Cache& cache, const DistributionFile& file,
                          std::function<void(Fetched<std::string>)> done);
Fetched<std::string> get_wheel_metadata(TransferEngine& engine, const Cache& cache, const DistributionFile& file);

// `<index>/pypi/<name>/<version>/json`: info.requires_dist and
// info.requires_python, cached for good.
void fetch_release_dependencies(TransferEngine& engine, const Cache& cache, const std::string& index_url,
                                const std::string& name, const std::string& version,
                                std::function<void(Fetched<ReleaseDependencies>)> done);
Fetched<ReleaseDependencies> get_release_dependencies(TransferEngine& engine, const Cache& cache,
                                                      const std::string& index_url, const std::string& name,
                                                      const std::string& version);

}  // namespace tarnwick::index
