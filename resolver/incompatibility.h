#pragma once

// The solver's internal vocabulary: terms, incompatibilities and their causes.
// Shared by the solver and by the explanation of a failure.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "resolver/resolver.h"

namespace tarnwick::resolver::detail {

using PackageId = std::size_t;
constexpr PackageId root_package = 0;
constexpr std::size_t none = static_cast<std::size_t>(-1);

// A statement about one package: "selected, at a version in set" (positive),
// or "not selected at a version in set" (negative, which also holds when the
// package is not selected at all). The negative term of the empty set is
// "anything".
struct Term {
    bool positive = false;
    VersionSet set;

    static Term any(std::size_t size) { return {false, VersionSet(size)}; }
    bool is_any() const { return !positive && set.empty(); }
    bool is_empty() const { return positive && set.empty(); }
    Term negate() const { return {!positive, set}; }
    Term intersect(const Term& other) const;
    Term unite(const Term& other) const { return negate().intersect(other.negate()).negate(); }
    // Every selection that meets this term meets `other`.
    bool satisfies(const Term& other) const;
    // No selection meets both.
    bool contradicts(const Term& other) const;
    bool operator==(const Term& other) const {
        return positive == other.positive && set == other.set;
    }
};

enum class Cause {
    root,        // the root must be selected
    dependency,  // a candidate depends on a set of another package
    derived,     // learned from two earlier incompatibilities
};

// A set of terms that must not all hold at once. Each package appears in at
// most one term.
struct Incompatibility {
    std::vector<std::pair<PackageId, Term>> terms;
    Cause cause = Cause::root;
    // Cause::dependency
    PackageId dependent = root_package;
    std::size_t candidate = 0;
    PackageId dependency = root_package;
    VersionSet allowed;
    std::string text;
    // Cause::derived
    std::size_t left = none;
    std::size_t right = none;
};

}  // namespace tarnwick::resolver::detail
