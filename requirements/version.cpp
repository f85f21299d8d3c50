// Versions, single specifiers and specifier sets.

#include <algorithm>
#include <cctype>

#include "requirements/requirements.h"

namespace tarnwick::requirements {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Lower-cases the name and turns each run of '-', '_' and '.' into a single '-': "Foo__Bar.baz"
// gives "foo-bar-baz". Leading or trailing separators remain as a single '-'; is_valid_name checks
// validity separately.
std::string normalize_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool in_run = false;
    for (char c : name) {
        if (is_separator(c)) {
            if (!in_run) out += '-';
            in_run = true;
        } else {
            out += lower(c);
            in_run = false;
        }
    }
    return out;
}

// A valid name starts and ends with an ASCII letter or digit and holds only those and separators.
// "a-b" passes, while "-a" and "" do not.
bool is_valid_name(std::string_view name) {
    if (name.empty() || !is_alnum(name.front()) || !is_alnum(name.back())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || is_separator(c); });
}

// A cursor over lower-cased text that reads the parts of a version in the
// order the grammar gives them; each optional part restores the position
// when it does not match.
struct VersionParser {
    // A lower-cased copy of the source, so every keyword match below ignores case.
    std::string text;
    std::size_t pos = 0;
    // Set when any number read exceeds 64 bits. Parsing continues so the structure is still
    // checked, and the caller reports the overflow afterwards.
    bool overflow = false;

    explicit VersionParser(std::string_view source) : text(source.size(), '\0') {
        std::transform(source.begin(), source.end(), text.begin(), lower);
    }

    bool at_end() const { return pos >= text.size(); }
    char peek(std::size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }

    bool take(std::string_view word) {
        if (text.compare(pos, word.size(), word) != 0) return false;
        pos += word.size();
        return true;
    }
    void skip_separator() {
        if (is_separator(peek())) ++pos;
    }
    std::optional<std::uint64_t> number() {
        if (!is_digit(peek())) return std::nullopt;
        std::uint64_t value = 0;
        while (is_digit(peek())) {
            unsigned digit = static_cast<unsigned>(text[pos++] - '0');
            // The test runs before multiplying. Once the flag is set, the stored value no longer
            // matters, because the parse fails.
            if (value > (UINT64_MAX - digit) / 10) overflow = true;
            value = value * 10 + digit;
        }
        return value;
    }

    // "1!2.3" gives epoch 1 and release [2, 3], and a trailing "." with no digit after it is left
    // in place. If no release number can be read, as with "1!" alone, the position is rewound and
    // release_ stays empty, which callers treat as failure.
    void epoch_and_release(Version& v) {
        std::size_t start = pos;
        auto first = number();
        if (first && peek() == '!') {
            ++pos;
            v.epoch_ = *first;
            first = number();
        }
        if (!first) {
            pos = start;
            return;
        }
        v.release_.push_back(*first);
        // Requiring a digit after '.' leaves ".post1", ".dev0" and ".*" for the later steps.
        while (peek() == '.' && is_digit(peek(1))) {
            ++pos;
            v.release_.push_back(*number());
        }
    }

    // Spelled-out names first where one is a prefix of another.
    std::optional<PreRelease::Kind> pre_label() {
        // take() accepts the first label that matches, so the order matters: "alpha" must come
        // before "a", and "preview" before "pre".
        static const std::pair<std::string_view, PreRelease::Kind> labels[] = {
            {"alpha", PreRelease::Kind::Alpha}, {"a", PreRelease::Kind::Alpha},
            {"beta", PreRelease::Kind::Beta},   {"b", PreRelease::Kind::Beta},
            {"preview", PreRelease::Kind::Candidate}, {"pre", PreRelease::Kind::Candidate},
            {"c", PreRelease::Kind::Candidate}, {"rc", PreRelease::Kind::Candidate}};
        for (const auto& [word, kind] : labels)
            if (take(word)) return kind;
        return std::nullopt;
    }

    // Accepts an optional separator before and after the label, and the number defaults to 0:
    // "1.0-RC.2" gives rc2 and "1.0a" gives a0. Without a label the position is restored, so the
    // separator remains for post() or dev().
    void pre(Version& v) {
        std::size_t start = pos;
        skip_separator();
        auto kind = pre_label();
        if (!kind) {
            pos = start;
            return;
        }
        skip_separator();
        v.pre_ = PreRelease{*kind, number().value_or(0)};
    }

    // "1.0-1" is the implicit post-release form and gives post 1. Otherwise "post", "rev" or "r"
    // is accepted with optional separators and a default number of 0; "rev" is tried before "r" so
    // it is not read as "r" followed by "ev".
    void post(Version& v) {
        if (peek() == '-' && is_digit(peek(1))) {
            ++pos;
            v.post_ = number();
            return;
        }
        std::size_t start = pos;
        skip_separator();
        if (!(take("post") || take("rev") || take("r"))) {
            pos = start;
            return;
        }
        skip_separator();
        v.post_ = number().value_or(0);
    }

    // Works like pre(): "1.0-DEV" gives dev0.
    void dev(Version& v) {
        std::size_t start = pos;
        skip_separator();
        if (!take("dev")) {
            pos = start;
            return;
        }
        skip_separator();
        v.dev_ = number().value_or(0);
    }

    // Reads "+label(.label)*", where labels are alphanumeric runs joined by '-', '_' or '.':
    // "+Ubuntu.1" gives the text "ubuntu" and the number 1. An empty label right after '+' fails.
    // With no '+' at all it returns true.
    bool local(Version& v) {
        if (peek() != '+') return true;
        ++pos;
        while (true) {
            std::size_t start = pos;
            while (is_alnum(peek())) ++pos;
            if (pos == start) return false;
            std::string_view part(text.data() + start, pos - start);
            LocalSegment segment{false, 0, {}};
            if (std::all_of(part.begin(), part.end(), is_digit)) {
                // Rewinds and reads the label with number(), so an over-long numeric label sets
                // the overflow flag.
                pos = start;
                segment.numeric = true;
                segment.number = *number();
            } else {
                segment.text = std::string(part);
            }
            v.local_.push_back(std::move(segment));
            // A separator that is not followed by a label is left unread, so the caller's at_end()
            // check rejects it.
            if (!(is_separator(peek()) && is_alnum(peek(1)))) return true;
            ++pos;
        }
    }

    // The public part: optional 'v', epoch, release, pre, post, dev.
    bool public_part(Version& v) {
        if (peek() == 'v') ++pos;
        epoch_and_release(v);
        if (v.release_.empty()) return false;
        pre(v);
        post(v);
        dev(v);
        return true;
    }
};

// Surrounding whitespace is ignored, and every other character must be consumed, so "1.0 foo"
// fails. Overflow is reported only once the text is otherwise well formed, with its own message.
Result<Version> Version::parse(std::string_view source) {
    VersionParser parser(trim(source));
    Version v;
    if (!parser.public_part(v) || !parser.local(v) || !parser.at_end())
        return Result<Version>::failure("Invalid version: '" + std::string(source) + "'");
    if (parser.overflow)
        return Result<Version>::failure("Invalid version: '" + std::string(source) +
                                        "' (a number does not fit in 64 bits)");
    return Result<Version>::success(std::move(v));
}

// Keeps only the epoch and release: "1!2.0rc1.post3+x" gives "1!2.0".
Version Version::base_version() const {
    Version v;
    v.epoch_ = epoch_;
    v.release_ = release_;
    return v;
}

Version Version::public_version() const {
    Version v = *this;
    v.local_.clear();
    return v;
}

std::string Version::local_str() const {
    std::string out;
    for (const auto& segment : local_) {
        if (!out.empty()) out += '.';
        out += segment.numeric ? std::to_string(segment.number) : segment.text;
    }
    return out;
}

// Prints the canonical spelling, not the input text: "V1.0-RC.2" prints "1.0rc2", "1.0-1" prints
// "1.0.post1", and epoch 0 is left out. Trailing zeros in the release are kept.
std::string Version::str() const {
    std::string out;
    if (epoch_ != 0) out += std::to_string(epoch_) + "!";
    for (std::size_t i = 0; i < release_.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(release_[i]);
    }
    if (pre_) {
        static const char* names[] = {"a", "b", "rc"};
        out += names[static_cast<int>(pre_->kind)] + std::to_string(pre_->number);
    }
    if (post_) out += ".post" + std::to_string(*post_);
    if (dev_) out += ".dev" + std::to_string(*dev_);
    if (!local_.empty()) out += "+" + local_str();
    return out;
}

namespace {

template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_release(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Trailing zeros do not count: 1.0 == 1.0.0.
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing positions count as 0, so [1] against [1, 0, 1] compares 0 with 1 at the third
        // position and returns -1.
        std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Where a version sits among the releases that share its release numbers:
// a bare dev release before every pre-release, a final release after them.
int pre_rank(const Version& v, const Version& other) {
    const auto& a = v.pre();
    const auto& b = other.pre();
    auto slot = [](const Version& x) {
        if (x.pre()) return 1;
        if (!x.post() && x.dev()) return 0;
        return 2;
    };
    // Each version gets a slot: 0 for a dev-only release such as 1.0.dev1, 1 for any pre-release,
    // and 2 otherwise, which covers final and post releases. So 1.0.dev1 < 1.0a1 < 1.0. Two
    // pre-releases compare by the integer value of their kind, then by number.
    int sa = slot(v), sb = slot(other);
    if (sa != sb) return three_way(sa, sb);
    if (sa != 1) return 0;
    if (a->kind != b->kind) return three_way(static_cast<int>(a->kind), static_cast<int>(b->kind));
    return three_way(a->number, b->number);
}

// Compares label by label. When one list is a prefix of the other, the longer one wins, so "+a" <
// "+a.1". Text labels compare as plain strings, which the parser has already lower-cased.
int compare_local(const std::vector<LocalSegment>& a, const std::vector<LocalSegment>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        // Numbers sort after words.
        if (x.numeric != y.numeric) return x.numeric ? 1 : -1;
        int c = x.numeric ? three_way(x.number, y.number) : three_way(x.text, y.text);
        if (c) return c;
    }
    return three_way(a.size(), b.size());
}

}  // namespace

// Fields are compared in order of precedence: epoch, release, pre-release slot, post, dev, local.
// For example, 1.0.post1.dev0 < 1.0.post1: the two tie until the dev part, and the one with a dev
// part sorts first.
int Version::compare(const Version& o) const {
    if (int c = three_way(epoch_, o.epoch_)) return c;
    if (int c = compare_release(release_, o.release_)) return c;
    if (int c = pre_rank(*this, o)) return c;
    // No post release sorts before every post release.
    if (post_.has_value() != o.post_.has_value()) return post_ ? 1 : -1;
    if (post_ && *post_ != *o.post_) return three_way(*post_, *o.post_);
    // No dev release sorts after every dev release.
    if (dev_.has_value() != o.dev_.has_value()) return dev_ ? -1 : 1;
    if (dev_ && *dev_ != *o.dev_) return three_way(*dev_, *o.dev_);
    // A version without a local label sorts before any version that has one: 1.0 < 1.0+abc.
    if (local_.empty() != o.local_.empty()) return local_.empty() ? -1 : 1;
    return compare_local(local_, o.local_);
}

// ---------------------------------------------------------------- specifiers

namespace {

// Longer operators come first because Specifier::parse takes the first prefix that matches: "==="
// must precede "==", and "<=" must precede "<".
const std::pair<std::string_view, Operator> kOperators[] = {
    {"===", Operator::Arbitrary}, {"~=", Operator::Compatible}, {"==", Operator::Equal},
    {"!=", Operator::NotEqual},   {"<=", Operator::LessEqual},  {">=", Operator::GreaterEqual},
    {"<", Operator::Less},        {">", Operator::Greater}};

std::string_view operator_text(Operator op) {
    for (const auto& [text, value] : kOperators)
        if (value == op) return text;
    return "";
}

// Whether `v` starts with `prefix` once both are padded with zeros, in the
// same epoch: the rule of "==1.2.*".
bool prefix_matches(const Version& v, std::uint64_t epoch, const std::vector<std::uint64_t>& prefix) {
    if (v.epoch() != epoch) return false;
    // Missing release positions of v count as 0, so "==1.0.*" matches the version "1".
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        std::uint64_t part = i < v.release().size() ? v.release()[i] : 0;
        if (part != prefix[i]) return false;
    }
    return true;
}

// The first version of `v`'s own release line: `v` with ".dev0" appended.
// "<1.0" means below it, so that 1.0's own pre-releases stay out.
Version with_dev0(const Version& v) {
    return Version::parse(v.public_version().str() + ".dev0").value();
}

}  // namespace

// Parses one clause such as ">=1.0", "==1.2.*" or "===foo". "===" keeps arbitrary text verbatim.
// The other operators are read with the version grammar step by step, so that ".*" and local
// labels are accepted only for == and !=, and "~=" needs at least two release numbers ("~=1"
// fails).
Result<Specifier> Specifier::parse(std::string_view source) {
    auto fail = [&] { return Result<Specifier>::failure("Invalid specifier: '" + std::string(source) + "'"); };
    std::string_view text = trim(source);
    Specifier parsed;
    bool found = false;
    for (const auto& [word, op] : kOperators) {
        if (text.substr(0, word.size()) == word) {
            parsed.op_ = op;
            text.remove_prefix(word.size());
            found = true;
            break;
        }
    }
    if (!found) return fail();
    text = trim(text);
    if (parsed.op_ == Operator::Arbitrary) {
        // The arbitrary text must be one word; whitespace, ';' or ')' fails the clause.
        if (text.empty() || text.find_first_of(" \t\n\r\f\v;)") != std::string_view::npos) return fail();
        parsed.version_text_ = std::string(text);
        return Result<Specifier>::success(std::move(parsed));
    }
    VersionParser parser(text);
    Version v;
    bool equality = parsed.op_ == Operator::Equal || parsed.op_ == Operator::NotEqual;
    if (parser.peek() == 'v') ++parser.pos;
    parser.epoch_and_release(v);
    if (v.release().empty()) return fail();
    if (equality && parser.take(".*")) {
        if (!parser.at_end()) return fail();
        parsed.wildcard_ = true;
    } else {
        parser.pre(v);
        parser.post(v);
        parser.dev(v);
        if (equality && !parser.local(v)) return fail();
        if (!parser.at_end()) return fail();
        if (parsed.op_ == Operator::Compatible && v.release().size() < 2) return fail();
    }
    if (parser.overflow) return fail();
    // Stores the trimmed version text without ".*", and str() adds the wildcard back, so "==
    // 1.2.*" prints "==1.2.*".
    parsed.version_text_ = std::string(parsed.wildcard_ ? text.substr(0, text.size() - 2) : text);
    parsed.version_ = std::move(v);
    return Result<Specifier>::success(std::move(parsed));
}

std::string Specifier::str() const {
    return std::string(operator_text(op_)) + version_text_ + (wildcard_ ? ".*" : "");
}

// Wildcards, "!=" and "===" never count as naming a pre-release, so "!=1.0rc1" does not by itself
// let pre-releases through filter().
bool Specifier::names_prerelease() const {
    if (op_ == Operator::NotEqual || op_ == Operator::Arbitrary || wildcard_) return false;
    return version_->is_prerelease();
}

// Decides on the operator alone; the pre-release policy is applied by contains() and filter(). For
// "===", the candidate's canonical text is compared with the stored text ignoring case, so
// "===1.0" does not match 1.0.0.
bool Specifier::matches(const Version& candidate) const {
    if (op_ == Operator::Arbitrary) {
        std::string a = candidate.str(), b = version_text_;
        std::transform(a.begin(), a.end(), a.begin(), lower);
        std::transform(b.begin(), b.end(), b.begin(), lower);
        return a == b;
    }
    const Version& bound = *version_;
    // Local labels count only where the specifier names one.
    const Version pub = candidate.public_version();
    switch (op_) {
        case Operator::Equal:
        case Operator::NotEqual: {
            // "==1.0" matches 1.0+abc because the candidate's local label is dropped. "==1.0+abc"
            // compares the full versions and so matches only 1.0+abc.
            bool equal = wildcard_ ? prefix_matches(pub, bound.epoch(), bound.release())
                                   : (bound.has_local() ? candidate == bound : pub == bound);
            return (op_ == Operator::Equal) == equal;
        }
        case Operator::LessEqual: return pub <= bound;
        case Operator::GreaterEqual: return pub >= bound;
        // "<1.0" compares against 1.0.dev0, so 1.0rc1 and 1.0.dev5 fail while 0.9 passes.
        case Operator::Less:
            // "<1.0" keeps 1.0's pre-releases out; "<1.0rc1" lets 1.0b1 in.
            return bound.is_prerelease() ? pub < bound : pub < with_dev0(bound);
        case Operator::Greater:
            // A candidate above the bound is still rejected when it is the bound's own
            // post-release. ">1.0" rejects 1.0.post1, which has the same epoch, release and pre
            // part, but accepts 1.1. ">1.0a1" rejects 1.0a1.post2 and accepts 1.0a2.
            if (!(pub > bound)) return false;
            // ">1.0" keeps 1.0's post-releases out, ">1.0.post1" does not.
            if (bound.dev() || bound.post()) return true;
            if (pub.epoch() != bound.epoch() || compare_release(pub.release(), bound.release()) != 0) return true;
            if (pub.pre().has_value() != bound.pre().has_value()) return true;
            return pub.pre() && (pub.pre()->kind != bound.pre()->kind || pub.pre()->number != bound.pre()->number);
        case Operator::Compatible: {
            // Drops the last release number to form the prefix: "~=1.4.5" means >=1.4.5 and 1.4.*,
            // and "~=2.2" means >=2.2 and 2.*.
            std::vector<std::uint64_t> prefix(bound.release().begin(), bound.release().end() - 1);
            return pub >= bound && prefix_matches(pub, bound.epoch(), prefix);
        }
        case Operator::Arbitrary: break;
    }
    return false;
}

// Only prereleases == false excludes pre-releases here; both true and unset leave the decision to
// matches().
bool Specifier::contains(const Version& version, std::optional<bool> prereleases) const {
    if (prereleases == false && version.is_prerelease()) return false;
    return matches(version);
}

// Splits on commas and skips blank items, so both "" and ">=1, ,<2" are valid; an empty set
// matches every version in contains(). The loop runs once more after the last comma to read the
// final item, and then start passes the size.
Result<SpecifierSet> SpecifierSet::parse(std::string_view text) {
    SpecifierSet set;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = trim(text.substr(start, comma - start));
        if (!item.empty()) {
            auto clause = Specifier::parse(item);
            if (!clause) return Result<SpecifierSet>::failure(clause.error());
            set.specifiers_.push_back(std::move(clause).value());
        }
        start = comma + 1;
    }
    return Result<SpecifierSet>::success(std::move(set));
}

bool SpecifierSet::names_prerelease() const {
    return std::any_of(specifiers_.begin(), specifiers_.end(),
                       [](const Specifier& s) { return s.names_prerelease(); });
}

bool SpecifierSet::contains(const Version& version, std::optional<bool> prereleases) const {
    if (prereleases == false && version.is_prerelease()) return false;
    // Every clause must match; the clauses are joined by AND.
    return std::all_of(specifiers_.begin(), specifiers_.end(),
                       [&](const Specifier& s) { return s.matches(version); });
}

// Returns indices into candidates in ascending order. An unset prereleases becomes true if any
// clause names a pre-release. Then false keeps only final releases; unset keeps the finals, or the
// pre-releases only when no final matched; true keeps both. For example, ">=1.0" over [1.0, 1.1b1]
// gives [0], and over [1.1b1] alone also gives [0].
std::vector<std::size_t> SpecifierSet::filter(const std::vector<Version>& candidates,
                                              std::optional<bool> prereleases) const {
    if (!prereleases && names_prerelease()) prereleases = true;
    std::vector<std::size_t> finals, pre;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Passes true so that contains() only tests the clauses; the pre-release policy is applied
        // below.
        if (!contains(candidates[i], true)) continue;
        (candidates[i].is_prerelease() ? pre : finals).push_back(i);
    }
    if (prereleases == false || (!prereleases && !finals.empty())) return finals;
    if (!prereleases) return pre;  // no final release matched
    std::vector<std::size_t> all;
    // Both lists hold ascending indices, so merging them restores the candidates' order.
    std::merge(finals.begin(), finals.end(), pre.begin(), pre.end(), std::back_inserter(all));
    return all;
}

namespace {

// Joins the numbers with dots, the same way Version::str prints a release.
std::string join_release(const std::vector<std::uint64_t>& release) {
    std::string out;
    for (std::size_t i = 0; i < release.size(); ++i) out += (i ? "." : "") + std::to_string(release[i]);
    return out;
}

// What a clause means, to drop repeats: "==1.0" and "==1.0.0" are one clause,
// while "~=1.0" and "~=1.0.0" are not (the last number sets the prefix).
std::string canonical_key(const Specifier& clause) {
    if (clause.op() == Operator::Arbitrary || clause.wildcard()) return clause.str();
    Version v = Version::parse(clause.version_text()).value();
    std::string text = v.str();
    if (clause.op() != Operator::Compatible) {
        std::vector<std::uint64_t> trimmed = v.release();
        while (trimmed.size() > 1 && trimmed.back() == 0) trimmed.pop_back();
        std::size_t at = v.epoch() ? text.find('!') + 1 : 0;
        text.replace(at, join_release(v.release()).size(), join_release(trimmed));
    }
    return std::string(operator_text(clause.op())) + text;
}

}  // namespace

std::string SpecifierSet::str() const {
    // Sorted by text, each meaning once.
    std::vector<const Specifier*> sorted;
    for (const auto& s : specifiers_) sorted.push_back(&s);
    // A stable sort, so clauses with the same text keep their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Specifier* a, const Specifier* b) { return a->str() < b->str(); });
    std::string out;
    std::vector<std::string> seen;
    for (const Specifier* s : sorted) {
        std::string key = canonical_key(*s);
        // A clause is skipped when an earlier one in sorted order has the same canonical key, and
        // the clause that is kept prints its own spelling. "==1.0.0,>=2,==1.0" prints "==1.0,>=2".
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        if (!out.empty()) out += ',';
        out += s->str();
    }
    return out;
}

}  // namespace tarnwick::requirements
