// PubGrub: unit propagation over incompatibilities, one decision at a time,
// and conflict-driven learning with backjumping when a decision fails.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "resolver/explain.h"
#include "resolver/incompatibility.h"
#include "resolver/resolver.h"

namespace tarnwick::resolver {

namespace detail {

Term Term::intersect(const Term& other) const {
    if (positive && other.positive) return {true, set.intersect(other.set)};
    if (positive) return {true, set.intersect(other.set.complement())};
    if (other.positive) return {true, other.set.intersect(set.complement())};
    return {false, set.unite(other.set)};
}

bool Term::contradicts(const Term& other) const {
    if (positive && other.positive) return set.disjoint(other.set);
    if (positive) return set.subset_of(other.set);
    if (other.positive) return other.set.subset_of(set);
    return false;  // "not selected" meets both negative terms
}

bool Term::satisfies(const Term& other) const {
    if (positive && other.positive) return set.subset_of(other.set);
    if (positive) return set.disjoint(other.set);
    if (other.positive) return false;  // "not selected" meets a negative term only
    return other.set.subset_of(set);
}

}  // namespace detail

namespace {

using namespace detail;

// Thrown inside the solver to unwind to solve() with a finished failure.
struct Stop {
    Failure failure;
};

enum class Relation { satisfied, contradicted, almost, inconclusive };

class Solver {
public:
    Solver(Provider& provider, const SolveOptions& options) : provider_(provider), options_(options) {
        add_package(options.root_name, 1);  // the root: one candidate
    }

    Outcome run(const std::vector<Dependency>& root) {
        Incompatibility not_root;
        not_root.terms.push_back({root_package, Term{false, VersionSet::only(1, 0)}});
        not_root.cause = Cause::root;
        register_incompatibility(store(std::move(not_root)));
        root_dependencies_ = root;

        PackageId next = root_package;
        while (true) {
            check_cancelled();
            propagate(next);
            std::optional<PackageId> chosen = pick_package();
            if (!chosen) return solution();
            next = decide(*chosen);
        }
    }

private:
    struct Assignment {
        PackageId package;
        Term term;
        std::size_t level;
        bool decision;
        std::size_t cause;  // the incompatibility a derivation follows from
    };

    // --- packages -------------------------------------------------------

    PackageId intern(const std::string& name, std::size_t size) {
        auto found = ids_.find(name);
        if (found != ids_.end()) {
            if (sizes_[found->second] != size)
                stop_with_error("the candidates of " + name + " changed during the solve (" +
                                std::to_string(sizes_[found->second]) + " before, " +
                                std::to_string(size) + " now)");
            return found->second;
        }
        PackageId id = add_package(name, size);
        ids_.emplace(name, id);
        provider_.prefetch(name);
        return id;
    }

    PackageId add_package(const std::string& name, std::size_t size) {
        names_.push_back(name);
        sizes_.push_back(size);
        candidates_.emplace_back();
        incompatibilities_of_.emplace_back();
        own_dependencies_.emplace_back();
        expanded_order_.emplace_back();
        hinted_.emplace_back();
        assignments_of_.emplace_back();
        accumulated_.push_back(Term::any(size));
        decided_.push_back(none);
        requirement_texts_.emplace_back();
        return names_.size() - 1;
    }

    const CandidateList& candidates_of(PackageId package) {
        if (!candidates_[package]) {
            check_cancelled();
            auto result = provider_.candidates(names_[package]);
            if (auto* error = std::get_if<Error>(&result)) stop_with_error(error->message);
            auto& list = std::get<CandidateList>(result);
            if (list.candidates.size() != sizes_[package])
                stop_with_error("the candidates of " + names_[package] +
                                " do not match the sets given for it (" +
                                std::to_string(list.candidates.size()) + " candidates, sets of " +
                                std::to_string(sizes_[package]) + ")");
            candidates_[package] = std::move(list);
        }
        return *candidates_[package];
    }

    // --- incompatibilities ----------------------------------------------

    std::size_t store(Incompatibility incompatibility) {
        store_.push_back(std::move(incompatibility));
        return store_.size() - 1;
    }

    void register_incompatibility(std::size_t id) {
        for (const auto& [package, term] : store_[id].terms) incompatibilities_of_[package].push_back(id);
    }

    // A dependency of `candidate` of `package`: filed under the candidate for
    // the package itself, in the general lists for the others.
    void register_dependency(std::size_t id, PackageId package, std::size_t candidate) {
        own_dependencies_[package][candidate].push_back(id);
        for (const auto& [other, term] : store_[id].terms)
            if (other != package) incompatibilities_of_[other].push_back(id);
    }

    // "candidate of dependent depends on allowed of dependency": the two
    // cannot hold together with the dependency outside `allowed`. When
    // nothing is allowed, the candidate alone is ruled out.
    std::optional<std::size_t> dependency_incompatibility(PackageId dependent, std::size_t candidate,
                                                          PackageId dependency, const Dependency& dep) {
        Incompatibility incompatibility;
        incompatibility.cause = Cause::dependency;
        incompatibility.dependent = dependent;
        incompatibility.candidate = candidate;
        incompatibility.dependency = dependency;
        incompatibility.allowed = dep.allowed;
        incompatibility.text = dep.text;
        Term self{true, VersionSet::only(sizes_[dependent], candidate)};
        if (dependency == dependent) {
            // A package that requires itself: only a candidate outside its
            // own requirement is ruled out.
            if (dep.allowed.contains(candidate)) return std::nullopt;
            incompatibility.terms.push_back({dependent, self});
        } else {
            incompatibility.terms.push_back({dependent, self});
            if (!dep.allowed.empty()) incompatibility.terms.push_back({dependency, Term{false, dep.allowed}});
        }
        return store(std::move(incompatibility));
    }

    // What all assignments of the package say together ("anything" before
    // the first one).
    const Term& accumulated(PackageId package) const { return accumulated_[package]; }

    std::pair<Relation, std::size_t> relation(const Incompatibility& incompatibility) const {
        std::size_t unresolved = none;
        for (std::size_t i = 0; i < incompatibility.terms.size(); ++i) {
            const auto& [package, term] = incompatibility.terms[i];
            const Term& known = accumulated(package);
            if (known.satisfies(term)) continue;
            if (known.contradicts(term)) return {Relation::contradicted, i};
            if (unresolved != none) return {Relation::inconclusive, none};
            unresolved = i;
        }
        if (unresolved == none) return {Relation::satisfied, none};
        return {Relation::almost, unresolved};
    }

    // --- the partial solution -------------------------------------------

    void derive(PackageId package, Term term, std::size_t cause) {
        push_assignment({package, std::move(term), level_, false, cause});
    }

    void push_assignment(Assignment assignment) {
        PackageId package = assignment.package;
        accumulated_[package] = accumulated(package).intersect(assignment.term);
        assignments_of_[package].push_back(assignments_.size());
        assignments_.push_back(std::move(assignment));
    }

    void make_decision(PackageId package, std::size_t candidate) {
        ++level_;
        decided_[package] = candidate;
        push_assignment({package, Term{true, VersionSet::only(sizes_[package], candidate)}, level_, true, none});
    }

    void backtrack(std::size_t level) {
        std::vector<PackageId> touched;
        while (!assignments_.empty() && assignments_.back().level > level) {
            const Assignment& last = assignments_.back();
            assignments_of_[last.package].pop_back();
            if (last.decision) decided_[last.package] = none;
            touched.push_back(last.package);
            assignments_.pop_back();
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (PackageId package : touched) {
            accumulated_[package] = Term::any(sizes_[package]);
            for (std::size_t index : assignments_of_[package])
                accumulated_[package] = accumulated(package).intersect(assignments_[index].term);
        }
        level_ = level;
    }

    // --- unit propagation -----------------------------------------------

    void propagate(PackageId start) {
        std::vector<PackageId> changed{start};
        while (!changed.empty()) {
            PackageId package = changed.back();
            changed.pop_back();
            for (std::size_t id : to_check(package)) {
                if ((++steps_ & 1023) == 0) check_cancelled();
                auto [kind, index] = relation(store_[id]);
                if (kind == Relation::satisfied) {
                    std::size_t cause = resolve_conflict(id);
                    auto [again, term_index] = relation(store_[cause]);
                    if (again != Relation::almost)
                        stop_with_error("internal error: a learned incompatibility is not almost satisfied");
                    const auto& [culprit, term] = store_[cause].terms[term_index];
                    derive(culprit, term.negate(), cause);
                    changed.assign(1, culprit);
                    break;
                }
                if (kind == Relation::almost) {
                    const auto& [culprit, term] = store_[id].terms[index];
                    derive(culprit, term.negate(), id);
                    if (std::find(changed.begin(), changed.end(), culprit) == changed.end())
                        changed.push_back(culprit);
                }
            }
        }
    }

    // The incompatibilities that a change of the package may have made
    // satisfied or almost satisfied. The package's own dependencies are
    // filed by candidate: those of candidates already ruled out stay
    // contradicted, and skipping them keeps trying release after release of
    // a package from rescanning every earlier one.
    std::vector<std::size_t> to_check(PackageId package) const {
        const Term& known = accumulated(package);
        std::vector<std::size_t> own;
        for (std::size_t candidate : expanded_order_[package]) {
            if (known.positive != known.set.contains(candidate)) continue;
            const auto& ids = own_dependencies_[package].at(candidate);
            own.insert(own.end(), ids.begin(), ids.end());
        }
        // Newest first: learned incompatibilities usually decide more. Ids
        // grow with time and the general list is filed in that order, so a
        // merge with the few own ones keeps the whole in order.
        std::sort(own.begin(), own.end(), std::greater<std::size_t>());
        const auto& general = incompatibilities_of_[package];
        std::vector<std::size_t> out;
        out.reserve(general.size() + own.size());
        std::merge(general.rbegin(), general.rend(), own.begin(), own.end(), std::back_inserter(out),
                   std::greater<std::size_t>());
        return out;
    }

    static bool is_failure(const Incompatibility& incompatibility) {
        const auto& terms = incompatibility.terms;
        return terms.empty() ||
               (terms.size() == 1 && terms[0].first == root_package && terms[0].second.positive);
    }

    // The first assignment after which the package's assignments together
    // satisfy `term`, starting from `known` (the term "anything" by default).
    std::size_t satisfier_of(PackageId package, const Term& term, std::size_t before = none,
                             std::optional<Term> extra = std::nullopt) const {
        Term known = Term::any(sizes_[package]);
        for (std::size_t index : assignments_of_[package]) {
            if (index >= before) break;
            known = known.intersect(assignments_[index].term);
            Term with = extra ? known.intersect(*extra) : known;
            if (with.satisfies(term)) return index;
        }
        return none;
    }

    // Learns, from a satisfied incompatibility, the incompatibility that
    // explains the conflict back to the most recent decision that caused it,
    // and backjumps there. Returns the learned incompatibility.
    std::size_t resolve_conflict(std::size_t id) {
        bool learned = false;
        while (true) {
            const Incompatibility& incompatibility = store_[id];
            if (is_failure(incompatibility)) throw Stop{explain_failure(id)};

            std::size_t satisfier = none;
            std::size_t term_index = none;
            std::vector<std::size_t> satisfiers(incompatibility.terms.size());
            for (std::size_t i = 0; i < incompatibility.terms.size(); ++i) {
                const auto& [package, term] = incompatibility.terms[i];
                satisfiers[i] = satisfier_of(package, term);
                if (satisfier == none || satisfiers[i] > satisfier) {
                    satisfier = satisfiers[i];
                    term_index = i;
                }
            }
            const Assignment& found = assignments_[satisfier];
            const auto& [package, term] = incompatibility.terms[term_index];

            std::size_t previous = none;
            for (std::size_t i = 0; i < satisfiers.size(); ++i)
                if (i != term_index && (previous == none || satisfiers[i] > previous)) previous = satisfiers[i];
            // When the satisfier alone does not satisfy its term, the earlier
            // assignments of its package that complete it count as well.
            if (!found.term.satisfies(term)) {
                std::size_t own = satisfier_of(package, term, satisfier, found.term);
                if (own != none && (previous == none || own > previous)) previous = own;
            }
            std::size_t previous_level = previous == none ? 1 : std::max<std::size_t>(assignments_[previous].level, 1);

            if (found.decision || previous_level != found.level) {
                if (learned) register_incompatibility(id);
                backtrack(previous_level);
                return id;
            }

            id = store(prior_cause(id, found.cause, package));
            learned = true;
        }
    }

    // The resolution of two incompatibilities on `package`: what remains
    // true of both once the package's terms are combined.
    Incompatibility prior_cause(std::size_t id, std::size_t cause, PackageId package) const {
        const Incompatibility& a = store_[id];
        const Incompatibility& b = store_[cause];
        Incompatibility out;
        out.cause = Cause::derived;
        out.left = id;
        out.right = cause;
        std::optional<Term> pivot;
        auto add = [&](PackageId p, const Term& t) {
            if (p == package) {
                pivot = pivot ? pivot->unite(t) : t;
                return;
            }
            for (auto& [q, existing] : out.terms)
                if (q == p) {
                    existing = existing.intersect(t);
                    return;
                }
            out.terms.push_back({p, t});
        };
        for (const auto& [p, t] : a.terms) add(p, t);
        for (const auto& [p, t] : b.terms) add(p, t);
        if (pivot && !pivot->is_any()) out.terms.push_back({package, *pivot});
        return out;
    }

    // --- decisions --------------------------------------------------------

    // The undecided package that must be selected and has the fewest
    // candidates left; earlier mentioned first among equals.
    std::optional<PackageId> pick_package() const {
        std::optional<PackageId> best;
        std::size_t best_count = 0;
        for (PackageId package = 0; package < names_.size(); ++package) {
            if (decided_[package] != none || !accumulated_[package].positive) continue;
            std::size_t count = accumulated_[package].set.count();
            if (!best || count < best_count) {
                best = package;
                best_count = count;
            }
        }
        return best;
    }

    PackageId decide(PackageId package) {
        std::size_t candidate = accumulated_[package].set.first();
        if (!expanded(package, candidate)) expand(package, candidate);
        // Deciding would satisfy one of the candidate's dependency
        // incompatibilities right away: leave it to propagation, which
        // rules the candidate out.
        bool conflict = false;
        for (std::size_t id : own_dependencies_[package][candidate]) {
            bool others_hold = true;
            for (const auto& [p, t] : store_[id].terms)
                if (p != package && !accumulated(p).satisfies(t)) others_hold = false;
            if (others_hold) conflict = true;
        }
        if (!conflict) make_decision(package, candidate);
        return package;
    }

    void hint_candidate(PackageId package, std::size_t candidate) {
        if (package != root_package && hinted_[package].insert(candidate).second)
            provider_.prefetch_candidate(names_[package], candidate);
    }

    bool expanded(PackageId package, std::size_t candidate) const {
        return own_dependencies_[package].count(candidate) != 0;
    }

    // Asks for the candidate's dependencies once and files them as
    // incompatibilities; a candidate tried again after a backjump reuses them.
    void expand(PackageId package, std::size_t candidate) {
        std::vector<Dependency> dependencies;
        if (package == root_package) {
            dependencies = root_dependencies_;
        } else {
            candidates_of(package);
            hint_candidate(package, candidate);
            check_cancelled();
            auto result = provider_.dependencies(names_[package], candidate);
            if (auto* error = std::get_if<Error>(&result)) stop_with_error(error->message);
            dependencies = std::move(std::get<std::vector<Dependency>>(result));
        }
        own_dependencies_[package][candidate];  // expanded, even with no dependencies
        expanded_order_[package].push_back(candidate);
        for (const Dependency& dependency : dependencies) {
            PackageId target = intern(dependency.package, dependency.allowed.size());
            remember_text(target, dependency);
            // The release most likely to be picked for the dependency, so
            // its metadata can be on its way while other work goes on.
            if (!dependency.allowed.empty()) hint_candidate(target, dependency.allowed.first());
            if (auto id = dependency_incompatibility(package, candidate, target, dependency))
                register_dependency(*id, package, candidate);
        }
    }

    // The first requirement text seen for each set, to name that set again
    // in explanations.
    void remember_text(PackageId package, const Dependency& dependency) {
        auto& bucket = requirement_texts_[package][dependency.allowed.hash()];
        for (const auto& [set, text] : bucket)
            if (set == dependency.allowed) return;
        bucket.push_back({dependency.allowed, dependency.text});
    }

    const std::string* known_text(PackageId package, const VersionSet& set) const {
        auto found = requirement_texts_[package].find(set.hash());
        if (found == requirement_texts_[package].end()) return nullptr;
        for (const auto& [known, text] : found->second)
            if (known == set) return &text;
        return nullptr;
    }

    Solution solution() {
        Solution out;
        for (PackageId package = 1; package < names_.size(); ++package) {
            if (decided_[package] == none) continue;
            const CandidateList& list = candidates_of(package);
            out.packages[names_[package]] = Chosen{decided_[package], list.candidates[decided_[package]].version};
        }
        return out;
    }

    // --- failures ---------------------------------------------------------

    [[noreturn]] void stop_with_error(std::string message) {
        throw Stop{Failure{FailureKind::provider_error, std::move(message)}};
    }

    void check_cancelled() {
        if (options_.cancelled && options_.cancelled())
            throw Stop{Failure{FailureKind::cancelled, "cancelled"}};
    }

    // Display text of a candidate, fetched for the explanation if the solve
    // never needed it; "#index" if the provider cannot say.
    std::string version_text(PackageId package, std::size_t candidate) {
        if (package == root_package) return "";
        if (!candidates_[package]) {
            auto result = provider_.candidates(names_[package]);
            if (auto* list = std::get_if<CandidateList>(&result);
                list && list->candidates.size() == sizes_[package])
                candidates_[package] = std::move(*list);
        }
        if (candidates_[package] && candidate < candidates_[package]->candidates.size())
            return candidates_[package]->candidates[candidate].version;
        return "#" + std::to_string(candidate);
    }

    std::string term_text(PackageId package, const VersionSet& set) {
        if (package == root_package) return names_[root_package];
        const std::string& name = names_[package];
        if (set.full()) return name;
        if (const std::string* text = known_text(package, set)) return *text;
        std::size_t count = set.count();
        if (count == 1) return name + "==" + version_text(package, set.first());
        auto list = [&](const std::vector<std::size_t>& indices) {
            std::string out;
            std::size_t shown = std::min<std::size_t>(indices.size(), 4);
            for (std::size_t i = 0; i < shown; ++i) {
                if (i) out += i + 1 == indices.size() ? " or " : ", ";
                out += version_text(package, indices[i]);
            }
            if (shown < indices.size()) out += " and " + std::to_string(indices.size() - shown) + " more";
            return out;
        };
        VersionSet rest = set.complement();
        if (rest.count() < count && rest.count() <= 3) return name + " (other than " + list(rest.indices()) + ")";
        return name + " (" + list(set.indices()) + ")";
    }

    Failure explain_failure(std::size_t failure) {
        Wording wording;
        wording.term = [this](PackageId p, const VersionSet& s) { return term_text(p, s); };
        wording.name = [this](PackageId p) { return names_[p]; };
        wording.version = [this](PackageId p, std::size_t c) { return version_text(p, c); };
        std::string message = explain(store_, failure, wording);
        for (const std::string& hint : hints(failure)) message += "\nhint: " + hint;
        return Failure{FailureKind::no_solution, message};
    }

    // One line for every package in the derivation that has no candidates
    // at all, with the provider's reason.
    std::vector<std::string> hints(std::size_t failure) {
        std::vector<std::string> out;
        std::vector<PackageId> seen;
        std::vector<std::size_t> stack{failure};
        std::vector<bool> visited(store_.size(), false);
        while (!stack.empty()) {
            std::size_t id = stack.back();
            stack.pop_back();
            if (visited[id]) continue;
            visited[id] = true;
            const Incompatibility& incompatibility = store_[id];
            if (incompatibility.cause == Cause::derived) {
                stack.push_back(incompatibility.right);
                stack.push_back(incompatibility.left);
                continue;
            }
            if (incompatibility.cause != Cause::dependency) continue;
            PackageId package = incompatibility.dependency;
            if (sizes_[package] != 0 || std::find(seen.begin(), seen.end(), package) != seen.end()) continue;
            seen.push_back(package);
            std::string reason;
            auto result = provider_.candidates(names_[package]);
            if (auto* list = std::get_if<CandidateList>(&result)) reason = list->empty_reason;
            out.push_back(reason.empty() ? "no version of " + names_[package] + " is available" : reason);
        }
        return out;
    }

    Provider& provider_;
    const SolveOptions& options_;
    std::vector<Dependency> root_dependencies_;

    std::vector<std::string> names_;
    std::unordered_map<std::string, PackageId> ids_;
    std::vector<std::size_t> sizes_;
    std::vector<std::optional<CandidateList>> candidates_;
    using TextsBySet = std::unordered_map<std::size_t, std::vector<std::pair<VersionSet, std::string>>>;
    std::vector<TextsBySet> requirement_texts_;

    std::vector<Incompatibility> store_;
    std::vector<std::vector<std::size_t>> incompatibilities_of_;
    // Per package: the dependency incompatibilities of each expanded
    // candidate, and the candidates in the order they were expanded.
    std::vector<std::unordered_map<std::size_t, std::vector<std::size_t>>> own_dependencies_;
    std::vector<std::vector<std::size_t>> expanded_order_;
    std::vector<std::unordered_set<std::size_t>> hinted_;  // candidates announced to the provider

    std::vector<Assignment> assignments_;
    std::vector<std::vector<std::size_t>> assignments_of_;
    std::vector<Term> accumulated_;
    std::vector<std::size_t> decided_;
    std::size_t level_ = 0;
    std::size_t steps_ = 0;
};

}  // namespace

Outcome solve(Provider& provider, const std::vector<Dependency>& root, const SolveOptions& options) {
    Solver solver(provider, options);
    try {
        return solver.run(root);
    } catch (Stop& stop) {
        return std::move(stop.failure);
    }
}

}  // namespace tarnwick::resolver
