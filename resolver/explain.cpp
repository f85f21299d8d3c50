// Reads the derivation graph of a failure from its leaves to the failure:
// each learned incompatibility becomes one sentence built from its two
// causes. A learned step that several later steps use is written once and
// referred to by its line number.

#include "resolver/explain.h"

#include <map>

namespace tarnwick::resolver::detail {

namespace {

// Walks one failure's derivation; lines, use counts and numbers accumulate over that walk, so each
// explanation needs a fresh instance, as explain makes.
class Explainer {
public:
    Explainer(const std::vector<Incompatibility>& store, const Wording& wording)
        : store_(store), wording_(wording) {}

    std::string run(std::size_t failure) {
        // A failure given directly rather than learned has no steps, so it becomes one sentence
        // from its own clause.
        if (!derived(failure)) return "Because " + external(failure) + ", " + conclusion(failure) + ".";
        // Use counts must be complete before build, since build numbers a step only when shared
        // reports more than one use.
        count_uses(failure);
        build(failure);
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i) out += "\n";
            out += lines_[i];
        }
        return out;
    }

private:
    bool derived(std::size_t id) const { return store_[id].cause == Cause::derived; }
    // True when more than one learned step names this one as a cause; such a step is numbered so
    // later sentences can cite it.
    bool shared(std::size_t id) const {
        auto found = uses_.find(id);
        return found != uses_.end() && found->second > 1;
    }
    // Null until the step's sentence has a number; the pointer stays valid since map nodes do not
    // move when others are inserted.
    const std::size_t* line_of(std::size_t id) const {
        auto found = line_numbers_.find(id);
        return found == line_numbers_.end() ? nullptr : &found->second;
    }

    // Counts, for each learned step under root, how many distinct learned steps use it. For
    // example, if steps 9 and 12 both cite step 7, uses_[7] ends at 2.
    void count_uses(std::size_t root) {
        std::vector<std::size_t> stack{root};
        std::map<std::size_t, bool> visited;
        while (!stack.empty()) {
            std::size_t id = stack.back();
            stack.pop_back();
            // Each learned step expands once, so one reached along two paths does not count its
            // causes twice; given facts are pushed but never expanded.
            if (visited[id] || !derived(id)) continue;
            visited[id] = true;
            for (std::size_t cause : {store_[id].left, store_[id].right}) {
                if (derived(cause)) ++uses_[cause];
                stack.push_back(cause);
            }
        }
    }

    // Numbers the sentence just pushed: the first call gives (1), the next (2); lines_ must not be
    // empty.
    void number_last_line(std::size_t id) {
        line_numbers_[id] = ++line_count_;
        lines_.back() += " (" + std::to_string(line_count_) + ")";
    }

    void build(std::size_t id) {
        build_steps(id);
        if (shared(id) && !line_of(id)) number_last_line(id);
    }

    // Two given facts make one sentence; otherwise the learned causes are written first and the
    // sentence for id comes after them.
    void build_steps(std::size_t id) {
        std::size_t left = store_[id].left;
        std::size_t right = store_[id].right;
        if (!derived(left) && !derived(right)) {
            lines_.push_back("Because " + joined(left, right) + ", " + conclusion(id) + ".");
        } else if (derived(left) != derived(right)) {
            one_of_each(derived(left) ? left : right, derived(left) ? right : left, id);
        } else {
            both_derived(left, right, id);
        }
    }

    // Cases by which causes already have numbers: both gives one sentence citing both; one means
    // writing the other first; neither means left, then right, then the joining sentence.
    void both_derived(std::size_t left, std::size_t right, std::size_t id) {
        const std::size_t* left_line = line_of(left);
        const std::size_t* right_line = line_of(right);
        if (left_line && right_line) {
            lines_.push_back("Because " + conclusion(left) + " (" + std::to_string(*left_line) + ") and " +
                             conclusion(right) + " (" + std::to_string(*right_line) + "), " + conclusion(id) + ".");
        } else if (left_line || right_line) {
            std::size_t known = left_line ? left : right;
            build(left_line ? right : left);
            lines_.push_back(and_because_line(known, id));
        } else {
            build(left);
            // A shared left got its number inside build; re-entering build_steps now takes the
            // one-numbered branch, which writes right and the closing sentence.
            if (shared(left)) {
                lines_.emplace_back();
                build_steps(id);
            } else {
                // Left is numbered even when not shared because the closing sentence cites it
                // after right's block intervenes.
                number_last_line(left);
                lines_.emplace_back();
                build(right);
                lines_.push_back(and_because_line(left, id));
            }
        }
    }

    void one_of_each(std::size_t learned, std::size_t given, std::size_t id) {
        if (const std::size_t* line = line_of(learned)) {
            lines_.push_back("Because " + conclusion(learned) + " (" + std::to_string(*line) + ") and " +
                             external(given) + ", " + conclusion(id) + ".");
            return;
        }
        // When the learned cause itself rests on one given fact, the two
        // given facts read as one sentence after the learned part.
        std::size_t inner_left = store_[learned].left;
        std::size_t inner_right = store_[learned].right;
        // Example: learned rests on learned step A and given fact G; A's steps are written, then
        // one sentence joins G with the outer given fact.
        if (derived(inner_left) != derived(inner_right)) {
            std::size_t inner_learned = derived(inner_left) ? inner_left : inner_right;
            std::size_t inner_given = derived(inner_left) ? inner_right : inner_left;
            build(inner_learned);
            lines_.push_back("And because " + joined(inner_given, given) + ", " + conclusion(id) + ".");
            return;
        }
        build(learned);
        lines_.push_back("And because " + external(given) + ", " + conclusion(id) + ".");
    }

    // Requires that known already has a number; each caller builds or numbers it first.
    std::string and_because_line(std::size_t known, std::size_t id) {
        return "And because " + conclusion(known) + " (" + std::to_string(*line_of(known)) + "), " +
               conclusion(id) + ".";
    }

    std::string term_text(PackageId package, const Term& term) const {
        return wording_.term(package, term.set);
    }

    // A fact given by the caller, as a clause.
    std::string external(std::size_t id) const {
        const Incompatibility& given = store_[id];
        if (given.cause == Cause::root) return wording_.name(root_package) + " is being solved";
        std::string who = given.dependent == root_package
                              ? wording_.name(root_package)
                              : wording_.name(given.dependent) + "==" + wording_.version(given.dependent, given.candidate);
        std::string clause = who + " depends on " + given.text;
        // A dependency whose allowed set holds no versions gets a relative clause saying why it
        // cannot be met.
        if (given.allowed.size() == 0)
            clause += ", which has no versions";
        else if (given.allowed.empty())
            clause += ", which no version of " + wording_.name(given.dependency) + " satisfies";
        return clause;
    }

    // Two given facts in one clause; a comma closes the first one's
    // relative clause ("..., which has no versions, and ...").
    std::string joined(std::size_t first, std::size_t second) const {
        const Incompatibility& given = store_[first];
        // Only a first fact that ends in a relative clause needs the comma before "and".
        bool relative = given.cause == Cause::dependency && given.allowed.empty();
        return external(first) + (relative ? ", and " : " and ") + external(second);
    }

    // What an incompatibility says, as a clause.
    std::string conclusion(std::size_t id) const {
        const auto& terms = store_[id].terms;
        if (terms.empty() || (terms.size() == 1 && terms[0].first == root_package && terms[0].second.positive))
            return "the requirements of " + wording_.name(root_package) + " cannot be satisfied";
        if (terms.size() == 1) {
            const auto& [package, term] = terms[0];
            return term_text(package, term) + (term.positive ? " is forbidden" : " is required");
        }
        if (terms.size() == 2 && terms[0].second.positive != terms[1].second.positive) {
            const auto& positive = terms[0].second.positive ? terms[0] : terms[1];
            const auto& negative = terms[0].second.positive ? terms[1] : terms[0];
            return term_text(positive.first, positive.second) + " depends on " +
                   term_text(negative.first, negative.second);
        }
        std::string out;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            // Three terms read "A, B and C are incompatible".
            if (i) out += i + 1 == terms.size() ? " and " : ", ";
            const auto& [package, term] = terms[i];
            out += (term.positive ? "" : "not ") + term_text(package, term);
        }
        return out + " are incompatible";
    }

    const std::vector<Incompatibility>& store_;
    const Wording& wording_;
    // Finished sentences in order; an empty entry prints as a blank separator line.
    std::vector<std::string> lines_;
    std::map<std::size_t, std::size_t> uses_;
    std::map<std::size_t, std::size_t> line_numbers_;
    std::size_t line_count_ = 0;
};

}  // namespace

// A fresh Explainer per call keeps one explanation's numbering from leaking into the next.
std::string explain(const std::vector<Incompatibility>& store, std::size_t failure, const Wording& wording) {
    return Explainer(store, wording).run(failure);
}

}  // namespace tarnwick::resolver::detail
