#pragma once

// A complete version solver (PubGrub) over finite candidate lists.
//
// Packages are names; each package has an ordered list of candidates, index 0
// the most preferred. Sets of versions are sets of candidate indices, so the
// term algebra (complement, union, intersection) is exact and the solver needs
// nothing from any version or specifier syntax: the caller's Provider turns
// requirements into candidate sets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::resolver {

// A set of candidate indices of one package, out of `size()` candidates.
class VersionSet {
public:
    VersionSet() = default;
    explicit VersionSet(std::size_t size);  // the empty set

    static VersionSet none(std::size_t size);
    static VersionSet all(std::size_t size);
    static VersionSet only(std::size_t size, std::size_t index);
    static VersionSet of(std::size_t size, const std::vector<std::size_t>& indices);

    std::size_t size() const { return size_; }
    bool contains(std::size_t index) const;
    void insert(std::size_t index);
    void erase(std::size_t index);

    bool empty() const;
    bool full() const;
    std::size_t count() const;
    // The lowest index in the set, or size() when the set is empty.
    std::size_t first() const;
    std::vector<std::size_t> indices() const;

    VersionSet complement() const;
    VersionSet intersect(const VersionSet& other) const;
    VersionSet unite(const VersionSet& other) const;
    bool subset_of(const VersionSet& other) const;
    bool disjoint(const VersionSet& other) const;
    std::size_t hash() const;

    friend bool operator==(const VersionSet& a, const VersionSet& b);
    friend bool operator!=(const VersionSet& a, const VersionSet& b) { return !(a == b); }

private:
    void clear_tail();
    std::size_t size_ = 0;
    std::vector<std::uint64_t> words_;
};

struct CandidateInfo {
    std::string version;  // display text, e.g. "2.1.3"
};

// A package's candidates, most preferred first. An empty list carries the
// reason shown to the user (e.g. "no version of foo was found on the index").
struct CandidateList {
    std::vector<CandidateInfo> candidates;
    std::string empty_reason;
};

// One requirement of a package (or of the root): `allowed` has exactly as many
// elements as `package` has candidates; `text` is shown in explanations
// (e.g. "numpy>=1.26,<3").
struct Dependency {
    std::string package;
    VersionSet allowed;
    std::string text;
};

struct Error {
    std::string message;
};

template <typename T>
using Result = std::variant<T, Error>;

// What the solver asks of the caller. Errors (e.g. network failures) end the
// solve and are returned as they are.
class Provider {
public:
    virtual ~Provider() = default;
    virtual Result<CandidateList> candidates(const std::string& package) = 0;
    virtual Result<std::vector<Dependency>> dependencies(const std::string& package,
                                                         std::size_t candidate) = 0;
    // Hints so that metadata can be fetched ahead of need, each given once:
    // a package was mentioned for the first time; a candidate is likely to
    // be tried (the most preferred one a new requirement allows) or is
    // about to be.
    virtual void prefetch(const std::string& /*package*/) {}
    virtual void prefetch_candidate(const std::string& /*package*/, std::size_t /*candidate*/) {}
};

struct SolveOptions {
    // How the root appears in explanations ("the project depends on ...").
    std::string root_name = "the project";
    // Consulted regularly; returning true ends the solve as cancelled.
    std::function<bool()> cancelled;
};

struct Chosen {
    std::size_t candidate = 0;
    std::string version;
};

struct Solution {
    std::map<std::string, Chosen> packages;
};

enum class FailureKind { no_solution, provider_error, cancelled };

struct Failure {
    FailureKind kind = FailureKind::no_solution;
    // no_solution: the explanation, then one "hint: ..." line per package
    // that had no candidates at all; provider_error: the provider's message.
    std::string message;
};

using Outcome = std::variant<Solution, Failure>;

// Chooses one candidate for every package the root needs, transitively, so
// that every dependency of every chosen candidate is met; or explains why no
// such choice exists.
Outcome solve(Provider& provider, const std::vector<Dependency>& root,
              const SolveOptions& options = {});

}  // namespace tarnwick::resolver
