// Small universes decoded from the input, solved, and checked against an
// exhaustive search: a solution is found exactly when one exists, and the
// one found meets every requirement of the root and of every chosen release.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resolver/resolver.h"

namespace resolver = tarnwick::resolver;

namespace {

// A requirement is a bit mask over its package's candidates: 0b101 accepts candidates 0 and 2, and
// 0 accepts none, so it can never be met.
struct Requirement {
    std::size_t package;
    std::uint8_t allowed;  // bit i: candidate i
};

struct Universe {
    // releases[p][c] lists what candidate c of package p needs, and root lists what the solve must
    // meet from the start.
    std::vector<std::vector<std::vector<Requirement>>> releases;  // package -> candidate -> requirements
    std::vector<Requirement> root;
};

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Past the end every byte reads as 0, so even an empty input decodes: one package with no
    // candidates and one root requirement allowing nothing, which has no solution.
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

Universe decode(Bytes& bytes) {
    Universe universe;
    // One to five packages with zero to three candidates each; a candidate gets up to two
    // requirements, and the root gets one or two.
    std::size_t packages = 1 + bytes.next() % 5;
    universe.releases.resize(packages);
    for (auto& releases : universe.releases) releases.resize(bytes.next() % 4);
    auto requirement = [&] {
        std::size_t package = bytes.next() % packages;
        // Only bits of existing candidates survive: three candidates give 0b111, none gives 0.
        std::uint8_t mask = static_cast<std::uint8_t>((1u << universe.releases[package].size()) - 1);
        return Requirement{package, static_cast<std::uint8_t>(bytes.next() & mask)};
    };
    for (auto& releases : universe.releases)
        for (auto& requirements : releases)
            for (int count = bytes.next() % 3; count > 0; --count) requirements.push_back(requirement());
    for (int count = 1 + bytes.next() % 2; count > 0; --count) universe.root.push_back(requirement());
    return universe;
}

std::string name_of(std::size_t package) { return "p" + std::to_string(package); }

// Bit i of the mask becomes index i of a VersionSet sized to the package's candidate count, under
// the name p<package>.
resolver::Dependency dependency_of(const Universe& universe, const Requirement& requirement) {
    std::size_t size = universe.releases[requirement.package].size();
    resolver::VersionSet allowed(size);
    for (std::size_t i = 0; i < size; ++i)
        if (requirement.allowed >> i & 1u) allowed.insert(i);
    return {name_of(requirement.package), allowed, name_of(requirement.package)};
}

class UniverseProvider : public resolver::Provider {
public:
    explicit UniverseProvider(const Universe& universe) : universe_(universe) {}

    resolver::Result<resolver::CandidateList> candidates(const std::string& package) override {
        resolver::CandidateList list;
        for (std::size_t i = 0; i < universe_.releases[index_of(package)].size(); ++i)
            list.candidates.push_back({std::to_string(i)});
        return list;
    }

    resolver::Result<std::vector<resolver::Dependency>> dependencies(const std::string& package,
                                                                     std::size_t candidate) override {
        std::vector<resolver::Dependency> out;
        for (const Requirement& requirement : universe_.releases[index_of(package)][candidate])
            out.push_back(dependency_of(universe_, requirement));
        return out;
    }

private:
    // Reads back the number after the leading p that name_of adds.
    static std::size_t index_of(const std::string& package) { return std::stoul(package.substr(1)); }
    const Universe& universe_;
};

// choice[p]: -1 when p is left out, else its candidate.
bool meets(const Universe& universe, const std::vector<int>& choice) {
    // Met only when the package is chosen and the bit of its chosen candidate is set.
    auto met = [&](const Requirement& requirement) {
        int picked = choice[requirement.package];
        return picked >= 0 && (requirement.allowed >> picked & 1u);
    };
    for (const Requirement& requirement : universe.root)
        if (!met(requirement)) return false;
    // Only chosen packages add their own requirements; a package left out imposes nothing.
    for (std::size_t p = 0; p < choice.size(); ++p)
        if (choice[p] >= 0)
            for (const Requirement& requirement : universe.releases[p][choice[p]])
                if (!met(requirement)) return false;
    return true;
}

// Tries every assignment like an odometer, each package's digit running from -1 (left out) to its
// last candidate: packages with 1 and 2 candidates give 2 × 3 = 6 assignments.
bool solvable(const Universe& universe) {
    std::vector<int> choice(universe.releases.size(), -1);
    while (true) {
        if (meets(universe, choice)) return true;
        std::size_t p = 0;
        while (p < choice.size() && ++choice[p] == static_cast<int>(universe.releases[p].size())) choice[p++] = -1;
        // A carry past the last package means every assignment failed.
        if (p == choice.size()) return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    Universe universe = decode(bytes);
    UniverseProvider provider(universe);
    std::vector<resolver::Dependency> root;
    for (const Requirement& requirement : universe.root) root.push_back(dependency_of(universe, requirement));

    resolver::Outcome outcome = resolver::solve(provider, root);
    bool expected = solvable(universe);
    // A solution may only come back when one exists. Mapped back to an assignment, with absent
    // packages left out, it must meet every requirement.
    if (auto* solution = std::get_if<resolver::Solution>(&outcome)) {
        if (!expected) __builtin_trap();
        std::vector<int> choice(universe.releases.size(), -1);
        for (const auto& [package, chosen] : solution->packages)
            choice[std::stoul(package.substr(1))] = static_cast<int>(chosen.candidate);
        if (!meets(universe, choice)) __builtin_trap();
    } else {
        const auto& failure = std::get<resolver::Failure>(outcome);
        // A failure is accepted only when no assignment exists, and it must then be the
        // no_solution kind with a message.
        if (expected || failure.kind != resolver::FailureKind::no_solution || failure.message.empty())
            __builtin_trap();
    }
    return 0;
}
