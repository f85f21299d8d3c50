// Test-only access to the solver: tarnwick_core._resolver.solve over a
// universe given as Python dictionaries.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resolver/resolver.h"

namespace py = pybind11;
namespace resolver = tarnwick::resolver;

namespace {

// One dependency as read from Python: the package it names, the versions listed for it, and an
// optional display text that stays empty when only a version list was given.
struct Requirement {
    std::string package;
    std::vector<std::string> versions;
    std::string text;
};

// One version of a package; `dependencies` starts empty and is filled by universe_from only after
// every package's positions are known, since a requirement can name a package that comes later in
// the dictionary.
struct Release {
    std::string version;
    std::vector<Requirement> requirements;
    std::vector<resolver::Dependency> dependencies;  // the requirements as candidate sets
};

// A package is either its releases, most preferred first, or the reason it
// has none.
struct Entry {
    std::vector<Release> releases;
    // Set only for a package given as a string; such an entry has no releases, and this text
    // becomes the reason the solver is given for the empty candidate list.
    std::string empty_reason;
};

// {package: [versions]} or {package: (text, [versions])}, in order.
std::vector<Requirement> requirements_from(const py::dict& table) {
    std::vector<Requirement> out;
    for (auto item : table) {
        Requirement requirement;
        requirement.package = py::cast<std::string>(item.first);
        // A tuple supplies the display text first and the versions second; any other value must
        // cast to a list of strings, or the cast throws back into Python.
        if (py::isinstance<py::tuple>(item.second)) {
            auto pair = py::cast<py::tuple>(item.second);
            requirement.text = py::cast<std::string>(pair[0]);
            requirement.versions = py::cast<std::vector<std::string>>(pair[1]);
        } else {
            requirement.versions = py::cast<std::vector<std::string>>(item.second);
        }
        out.push_back(std::move(requirement));
    }
    return out;
}

// Serves the solver from the converted universe, where candidate i of a package is its i-th
// release, and records each metadata request and prefetch hint in the public vectors that solve
// returns.
class TableProvider : public resolver::Provider {
public:
    TableProvider(const std::map<std::string, Entry>& universe, std::optional<std::string> failing)
        : universe_(universe), failing_(std::move(failing)) {}

    resolver::Result<resolver::CandidateList> candidates(const std::string& package) override {
        resolver::CandidateList list;
        auto found = universe_.find(package);
        // A package missing from the universe yields an empty list with a generated reason rather
        // than an error.
        if (found == universe_.end()) {
            list.empty_reason = "no version of " + package + " was found on the index";
            return list;
        }
        for (const Release& release : found->second.releases) list.candidates.push_back({release.version});
        list.empty_reason = found->second.empty_reason;
        return list;
    }

    resolver::Result<std::vector<resolver::Dependency>> dependencies(const std::string& package,
                                                                     std::size_t candidate) override {
        // Checked before the lookup, so a failing package never appears in `asked` or `events`.
        if (failing_ && *failing_ == package)
            return resolver::Error{"could not fetch the metadata of " + package};
        // at() throws std::out_of_range for a package outside the universe or an index past its
        // releases.
        const Release& release = universe_.at(package).releases.at(candidate);
        asked.push_back({package, release.version});
        events.push_back("dependencies " + package + " " + release.version);
        return release.dependencies;
    }

    void prefetch(const std::string& package) override {
        prefetched.push_back(package);
        events.push_back("prefetch " + package);
    }

    void prefetch_candidate(const std::string& package, std::size_t candidate) override {
        events.push_back("prefetch " + package + " " + universe_.at(package).releases.at(candidate).version);
    }

    std::vector<std::string> prefetched;
    std::vector<std::pair<std::string, std::string>> asked;
    std::vector<std::string> events;  // hints and metadata requests, in order

private:
    // Held by reference: the universe must outlive the provider, which solve ensures by keeping it
    // in a local or in the Python argument for the whole call.
    const std::map<std::string, Entry>& universe_;
    std::optional<std::string> failing_;
};

// The candidate set of a requirement: the listed versions that the package
// has; versions it lacks are left out.
resolver::Dependency to_dependency(const std::map<std::string, Entry>& universe,
                                   const std::map<std::string, std::map<std::string, std::size_t>>& positions,
                                   const Requirement& requirement) {
    auto found = universe.find(requirement.package);
    // A package outside the universe gets a set of size 0, so no version of it can be chosen.
    std::size_t size = found == universe.end() ? 0 : found->second.releases.size();
    resolver::VersionSet allowed(size);
    if (size) {
        // Present whenever size is nonzero, since positions_in adds every package that has
        // releases; listed versions the package lacks, and repeats, add nothing.
        const auto& position = positions.at(requirement.package);
        for (const std::string& wanted : requirement.versions) {
            auto at = position.find(wanted);
            if (at != position.end()) allowed.insert(at->second);
        }
    }
    std::string text = requirement.text;
    if (text.empty()) {
        std::string listed;
        for (const std::string& wanted : requirement.versions) listed += (listed.empty() ? "" : ", ") + wanted;
        // Without given text, a requirement allowing every release shows as the bare name and any
        // other as the name with the versions as listed, lacking ones included: releases 2.0 and
        // 1.0 with ["1.0", "3.0"] give "a (1.0, 3.0)", while ["2.0", "1.0"] gives "a".
        text = allowed.full() && size ? requirement.package : requirement.package + " (" + listed + ")";
    }
    return {requirement.package, allowed, text};
}

std::map<std::string, std::map<std::string, std::size_t>> positions_in(const std::map<std::string, Entry>& universe) {
    std::map<std::string, std::map<std::string, std::size_t>> out;
    for (const auto& [name, entry] : universe)
        for (std::size_t i = 0; i < entry.releases.size(); ++i) out[name].emplace(entry.releases[i].version, i);
    return out;
}

// A universe converted once, so that repeated solves (benchmarks) time the
// solver and not the conversion.
struct Universe {
    std::map<std::string, Entry> entries;
    std::map<std::string, std::map<std::string, std::size_t>> positions;  // version -> candidate index
};

Universe universe_from(const py::dict& table) {
    std::map<std::string, Entry> universe;
    for (auto item : table) {
        Entry entry;
        if (py::isinstance<py::str>(item.second)) {
            entry.empty_reason = py::cast<std::string>(item.second);
        } else {
            for (auto release : py::cast<py::dict>(item.second))
                entry.releases.push_back(
                    {py::cast<std::string>(release.first), requirements_from(py::cast<py::dict>(release.second))});
        }
        universe.emplace(py::cast<std::string>(item.first), std::move(entry));
    }
    auto positions = positions_in(universe);
    for (auto& [name, entry] : universe)
        for (Release& release : entry.releases)
            for (const Requirement& requirement : release.requirements)
                release.dependencies.push_back(to_dependency(universe, positions, requirement));
    return Universe{std::move(universe), std::move(positions)};
}

const char* kind_name(resolver::FailureKind kind) {
    switch (kind) {
        case resolver::FailureKind::no_solution: return "no_solution";
        case resolver::FailureKind::provider_error: return "provider_error";
        case resolver::FailureKind::cancelled: return "cancelled";
    }
    return "unknown";
}

// Accepts either a prebuilt Universe or a raw dictionary, runs the solver with the GIL released,
// and returns what the provider recorded together with the solution or the failure.
py::dict solve(const py::object& universe_given, const py::dict& root_table, std::optional<long> cancel_after,
               std::optional<std::string> failing) {
    Universe converted;
    const Universe* universe = &converted;
    // A Universe object is used in place with no conversion; universe_given keeps it alive until
    // solve returns.
    if (py::isinstance<Universe>(universe_given))
        universe = &py::cast<const Universe&>(universe_given);
    else
        converted = universe_from(py::cast<py::dict>(universe_given));
    TableProvider provider(universe->entries, failing);
    std::vector<resolver::Dependency> root;
    for (const Requirement& requirement : requirements_from(root_table))
        root.push_back(to_dependency(universe->entries, universe->positions, requirement));

    resolver::SolveOptions options;
    long checks = 0;
    // The cancel check answers true from its (cancel_after + 1)-th call on, and `checks` counts
    // every call: with cancel_after 2 the first two calls return false and the third returns true;
    // without cancel_after no check is installed and `checks` stays 0.
    if (cancel_after) options.cancelled = [&] { return checks++ >= *cancel_after; };

    resolver::Outcome outcome;
    {
        // The provider touches only C++ data while the lock is released, so other Python threads
        // may run meanwhile.
        py::gil_scoped_release released;
        outcome = resolver::solve(provider, root, options);
    }

    py::dict result;
    result["prefetched"] = provider.prefetched;
    result["asked"] = provider.asked;
    result["events"] = provider.events;
    result["checks"] = checks;
    if (auto* solution = std::get_if<resolver::Solution>(&outcome)) {
        py::dict chosen;
        // The solution's packages become a name-to-version dictionary.
        for (const auto& [package, pick] : solution->packages) chosen[py::str(package)] = pick.version;
        result["ok"] = true;
        result["solution"] = chosen;
    } else {
        const auto& failure = std::get<resolver::Failure>(outcome);
        result["ok"] = false;
        result["kind"] = kind_name(failure.kind);
        result["message"] = failure.message;
    }
    return result;
}

}  // namespace

void bind_resolver(py::module_& m) {
    py::module_ sub = m.def_submodule("_resolver", "Test access to the version solver");
    py::class_<Universe>(sub, "Universe", "A universe dictionary converted once for repeated solves")
        .def(py::init(&universe_from));
    // Both test hooks are keyword-only, and their None defaults leave cancellation and the
    // simulated fetch failure off.
    sub.def("solve", &solve, py::arg("universe"), py::arg("root"), py::kw_only(),
            py::arg("cancel_after") = py::none(), py::arg("fail_on") = py::none(),
            "Solve `root` ({package: [versions]}) over `universe` "
            "({package: {version: {dependency: [versions] | (text, [versions])}} | reason}).");
}
