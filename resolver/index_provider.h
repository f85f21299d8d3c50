// The resolver's view of the package index: candidates of a project are the
// versions with a file the target can install, newest first; dependencies
// are read from the core metadata of the file that would be installed.
// Listings and metadata are fetched ahead of need and many at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/cache.h"
#include "index/simple_api.h"
#include "index/transfer.h"
#include "requirements/requirements.h"
#include "resolver/resolver.h"

namespace tarnwick::resolver {

struct ProviderCounters {
    std::size_t listings = 0;  // project listings received
    std::size_t metadata = 0;  // metadata documents received
};

struct IndexProviderOptions {
    std::string index_url;  // scheme, host, optional port, no trailing slash
    // Versions an earlier resolution chose, by normalised name: tried first
    // while they still fit, unless `upgrade` asks for the newest.
    std::map<std::string, std::string> preferred;
    bool upgrade = false;
    // Called each time a listing or a metadata document arrives.
    std::function<void(const ProviderCounters&)> on_fetch;
};

// One chosen release and what a lock file records of it.
struct LockedRelease {
    std::string name;  // normalised
    std::string version;
    std::string requires_python;  // of the file that will be installed
    std::vector<std::string> dependencies;  // normalised names of locked packages
    std::vector<index::DistributionFile> wheels;
    std::optional<index::DistributionFile> sdist;
    // An sdist-only release whose dependencies the index does not describe.
    bool dependencies_unknown = false;
};

class IndexProvider : public Provider {
public:
    IndexProvider(index::TransferEngine& engine, const index::Cache& cache,
                  const requirements::TargetInterpreter& target, IndexProviderOptions options);
    ~IndexProvider() override;

    Result<CandidateList> candidates(const std::string& package) override;
    Result<std::vector<Dependency>> dependencies(const std::string& package, std::size_t candidate) override;
    void prefetch(const std::string& package) override;
    void prefetch_candidate(const std::string& package, std::size_t candidate) override;

    // The root's dependencies: the project's requirements as the resolver's
    // packages and candidate sets.
    Result<std::vector<Dependency>> root_dependencies(const std::vector<requirements::Requirement>& requirements);

    // The releases of a solution, virtual packages ("name[extra]") folded
    // into their project.
    std::vector<LockedRelease> releases(const Solution& solution);

    ProviderCounters counters() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A package key for the resolver: the normalised name, with the sorted,
// normalised extras in brackets when some are asked for ("pandas[excel]").
std::string package_key(const std::string& normalized_name, const std::vector<std::string>& extras);

}  // namespace tarnwick::resolver
