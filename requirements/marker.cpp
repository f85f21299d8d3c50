// Environment markers and dependency strings.

#include <algorithm>
#include <functional>

#include "requirements/requirements.h"

namespace tarnwick::requirements {

// One comparison ("python_version < '3.12'") or a list of atoms joined by
// "and"/"or", where "and" binds tighter.
struct MarkerNode {
    // When true only children and joined_by_or are used; marker() always returns a list, so a
    // parsed root and every parenthesised group is a list even with one member.
    bool is_list = false;
    // A comparison: each side a variable or a literal.
    bool left_is_variable = false, right_is_variable = false;
    // A variable side holds its canonical name from kVariables, a literal side the text between
    // its quotes; op is one of the spellings marker_op returns.
    std::string left, op, right;
    // A list: children with the word before each but the first.
    std::vector<MarkerNode> children;
    // Holds one entry fewer than children: entry i-1 tells whether child i was joined by "or".
    std::vector<bool> joined_by_or;
};

namespace {

// Bounds the recursion of atom and marker, so deep nesting ends in a parse error rather than an
// unbounded stack; 200 nested groups parse, the 201st fails.
constexpr int kMaxMarkerNesting = 200;

// Bytes from 0x80 up count as word characters, so a multi-byte character touching a keyword or
// variable spelling keeps it from matching as a whole word.
bool is_word(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
// Name characters, which also include '.' and '-'; these two are not word characters, so
// identifier() trims them off the end.
bool is_ident(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

// The variables a marker can name, with their spellings.
const std::pair<std::string_view, std::string_view> kVariables[] = {
    {"python_version", "python_version"},
    {"python_full_version", "python_full_version"},
    {"os_name", "os_name"}, {"os.name", "os_name"},
    {"sys_platform", "sys_platform"}, {"sys.platform", "sys_platform"},
    {"platform_release", "platform_release"},
    {"platform_system", "platform_system"},
    {"platform_version", "platform_version"}, {"platform.version", "platform_version"},
    {"platform_machine", "platform_machine"}, {"platform.machine", "platform_machine"},
    {"platform_python_implementation", "platform_python_implementation"},
    {"platform.python_implementation", "platform_python_implementation"},
    {"python_implementation", "platform_python_implementation"},
    {"implementation_name", "implementation_name"},
    {"implementation_version", "implementation_version"},
    {"extras", "extras"}, {"extra", "extra"},
    {"dependency_groups", "dependency_groups"}};

bool is_version_variable(std::string_view name) {
    return name == "python_version" || name == "python_full_version" || name == "implementation_version" ||
           name == "platform_release";
}

// Thrown by Reader::fail and caught only in Marker::parse and Requirement::parse, which turn its
// message into a failed Result.
struct Fail {
    std::string message;
};

// A hand-written reader for the dependency and marker grammar. Only spaces
// and tabs count as white space between tokens.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::string_view rest() const { return text_.substr(pos_); }
    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw Fail{what + " at position " + std::to_string(pos_) + " in '" + std::string(text_) + "'"};
    }
    // True when exactly one side of `at` is a word character: in "a or b" the space before 'o'
    // gives true, 'o' then 'r' gives false, and two spaces also give false.
    bool boundary(std::size_t at) const {
        bool before = at > 0 && is_word(text_[at - 1]);
        bool after = at < text_.size() && is_word(text_[at]);
        return before != after;
    }
    // A whole word at the cursor, with word boundaries on both sides.
    bool take_word(std::string_view word) {
        if (text_.compare(pos_, word.size(), word) != 0) return false;
        if (!boundary(pos_) || !boundary(pos_ + word.size())) return false;
        pos_ += word.size();
        return true;
    }

    // [A-Za-z0-9][A-Za-z0-9._-]* ending on a letter, digit or '_'.
    std::optional<std::string> identifier() {
        if (!boundary(pos_) || at_end() || !is_ident(peek()) || peek() == '.' || peek() == '_' || peek() == '-') {
            return std::nullopt;
        }
        // The scan then backs off until the name ends on a boundary: in "foo-." it steps back over
        // '.' and '-' and stops after "foo", leaving "-." unread; a name followed by a byte from
        // 0x80 up finds no boundary and fails.
        std::size_t end = pos_;
        while (end < text_.size() && is_ident(text_[end])) ++end;
        while (end > pos_ + 1 && !boundary(end)) --end;
        if (!boundary(end)) return std::nullopt;
        std::string out(text_.substr(pos_, end - pos_));
        pos_ = end;
        return out;
    }

    // Builds one flat list without applying precedence; Evaluation::run groups it. atom consumes
    // the white space after each member, so take_word finds the joining word at the cursor, and
    // the first position holding neither word ends the list for the caller.
    MarkerNode marker(int depth) {
        MarkerNode list;
        list.is_list = true;
        list.children.push_back(atom(depth));
        while (true) {
            bool is_or = take_word("or");
            if (!is_or && !take_word("and")) break;
            list.joined_by_or.push_back(is_or);
            list.children.push_back(atom(depth));
        }
        return list;
    }

private:
    // `depth` counts the open parentheses around this atom; a parenthesised group comes back as
    // the list marker() built for it.
    MarkerNode atom(int depth) {
        skip_ws();
        MarkerNode node;
        if (take('(')) {
            if (depth >= kMaxMarkerNesting)
                fail("Marker expression is nested more than " + std::to_string(kMaxMarkerNesting) + " levels deep");
            skip_ws();
            node = marker(depth + 1);
            skip_ws();
            if (!take(')')) fail("Expected matching ')' for '(' of marker expression");
        } else {
            node = item();
        }
        skip_ws();
        return node;
    }

    // Either side may be a variable or a literal, so two literals or two variables also parse.
    MarkerNode item() {
        MarkerNode node;
        node.left_is_variable = value(node.left);
        skip_ws();
        node.op = marker_op();
        skip_ws();
        node.right_is_variable = value(node.right);
        return node;
    }

    // A variable (true) or a quoted literal (false).
    bool value(std::string& out) {
        // Spellings are only tried where a word starts; a quote preceded by a space is no
        // boundary, so a literal goes straight to the quote branch. Dotted spellings such as
        // "os.name" yield their canonical name.
        if (boundary(pos_)) {
            // Longest spelling first, so "extras" wins over "extra".
            std::string_view best, canonical;
            for (const auto& [spelling, name] : kVariables) {
                if (text_.compare(pos_, spelling.size(), spelling) == 0 && boundary(pos_ + spelling.size()) &&
                    spelling.size() > best.size()) {
                    best = spelling;
                    canonical = name;
                }
            }
            if (!best.empty()) {
                pos_ += best.size();
                out = std::string(canonical);
                return true;
            }
        }
        char quote = peek();
        if (quote == '\'' || quote == '"') {
            // The literal ends at the next quote of the same kind; one without a closing quote
            // falls through to the failure below.
            std::size_t close = text_.find(quote, pos_ + 1);
            if (close != std::string_view::npos) {
                std::string_view body = text_.substr(pos_ + 1, close - pos_ - 1);
                // Escapes are not interpreted; a literal with a backslash, a
                // line break or a NUL is refused rather than read differently.
                if (body.find_first_of(std::string_view("\\\n\r\0", 4)) != std::string_view::npos)
                    fail("Invalid quoted string");
                out = std::string(body);
                pos_ = close + 1;
                return false;
            }
        }
        fail("Expected a marker variable or quoted string");
    }

    std::string marker_op() {
        // Word operators need a boundary, so "inner" is not read as "in"; the symbol list puts
        // "===" before "==" and "<=" before "<", so "<=3" is read as "<=" and not as "<" then
        // "=3".
        if (take_word("in")) return "in";
        if (take_word("not")) {
            std::size_t before = pos_;
            skip_ws();
            if (pos_ == before) fail("Expected whitespace after 'not'");
            if (!take_word("in")) fail("Expected 'in' after 'not'");
            return "not in";
        }
        for (std::string_view op : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"}) {
            if (text_.compare(pos_, op.size(), op) == 0) {
                pos_ += op.size();
                return std::string(op);
            }
        }
        fail("Expected marker operator, one of <=, <, !=, ==, >=, >, ~=, ===, in, not in");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Extra names compare in their normalised form, on both sides.
void normalize_extra_literals(MarkerNode& node) {
    // Lists recurse into every child; in a comparison only a literal facing "extra", "extras" or
    // "dependency_groups" is normalised, and with the variable on the left only "extra" qualifies.
    if (node.is_list) {
        for (auto& child : node.children) normalize_extra_literals(child);
        return;
    }
    auto is_set = [](const std::string& v) { return v == "extras" || v == "dependency_groups"; };
    if (node.left_is_variable && node.left == "extra" && !node.right_is_variable) {
        node.right = normalize_name(node.right);
    } else if (node.right_is_variable && !node.left_is_variable && (node.right == "extra" || is_set(node.right))) {
        node.left = normalize_name(node.left);
    }
}

std::string quoted(const std::string& value) {
    // A parsed value cannot hold both quote kinds, since its own delimiter ends it; choosing
    // double quotes unless the value contains one gives text that Marker::parse reads back.
    char q = value.find('"') == std::string::npos ? '"' : '\'';
    return q + value + q;
}

// Only the outermost list goes without parentheses: "(a or b) and c" prints back the same, while
// "(a or b)" alone is a root with one child and prints as "a or b".
std::string format(const MarkerNode& node, bool outermost) {
    if (!node.is_list) return (node.left_is_variable ? node.left : quoted(node.left)) + " " + node.op + " " +
                              (node.right_is_variable ? node.right : quoted(node.right));
    // Parentheses around a single member add nothing.
    if (node.children.size() == 1) return format(node.children[0], outermost);
    std::string inner;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i) inner += node.joined_by_or[i - 1] ? " or " : " and ";
        inner += format(node.children[i], false);
    }
    return outermost ? inner : "(" + inner + ")";
}

// Holds the inputs of one evaluation; environment is a reference, so an Evaluation lives only
// inside the evaluate call that builds it.
struct Evaluation {
    const MarkerEnvironment& environment;
    const std::vector<std::string>* extra_set;  // set semantics when not null
    std::string extra;                           // normalised

    Result<bool> compare_strings(const std::string& op, const std::string& lhs, const std::string& rhs) const {
        // The fallback when no version comparison applied: "in" tests whether the left text occurs
        // within the right, so "lin" in sys_platform holds for "linux"; <= and >= reduce to
        // equality, < and > are false, and ~= and === fail.
        if (op == "in") return Result<bool>::success(rhs.find(lhs) != std::string::npos);
        if (op == "not in") return Result<bool>::success(rhs.find(lhs) == std::string::npos);
        if (op == "==" || op == "<=" || op == ">=") return Result<bool>::success(lhs == rhs);
        if (op == "!=") return Result<bool>::success(lhs != rhs);
        if (op == "<" || op == ">") return Result<bool>::success(false);
        return Result<bool>::failure("Undefined '" + op + "' on '" + lhs + "' and '" + rhs + "'");
    }

    Result<bool> item(const MarkerNode& node) const {
        // The key is the left side when it is a variable, otherwise the right side, which is a
        // literal too when both sides are.
        const std::string* key = nullptr;
        std::string lhs, rhs;
        bool extra_on_left = false;
        if (node.left_is_variable) {
            key = &node.left;
            extra_on_left = true;
        } else {
            key = &node.right;
        }
        if (*key == "extras" || *key == "dependency_groups")
            return Result<bool>::failure("Unknown marker variable '" + *key + "' outside a lock file");
        if (*key == "extra" && extra_set) {
            const std::string& literal = extra_on_left ? node.right : node.left;
            if (node.op != "==" && node.op != "!=")
                return Result<bool>::failure("Undefined '" + node.op + "' on a set of extras");
            // With set semantics "==" means membership and "!=" its negation; an empty set, which
            // evaluate_any builds when every requested name was empty, matches only the empty
            // literal.
            bool member = extra_set->empty() ? literal.empty()
                                             : std::find(extra_set->begin(), extra_set->end(), literal) !=
                                                   extra_set->end();
            return Result<bool>::success((node.op == "==") == member);
        }
        // A variable resolves to the normalised extra or the environment's field; one the
        // environment lacks reads as the empty string.
        auto resolve = [&](bool is_variable, const std::string& text) -> std::string {
            if (!is_variable) return text;
            if (text == "extra") return extra;
            const std::string* value = environment.lookup(text);
            return value ? *value : std::string();
        };
        lhs = resolve(node.left_is_variable, node.left);
        rhs = resolve(node.right_is_variable, node.right);
        // The specifier is made from the operator and the right side and tested against the left:
        // python_version < '3.12' becomes "<3.12" applied to the environment's python_version. A
        // left side that is no version gives false; an operator that makes no specifier, such as
        // "in", falls through to the string comparison.
        if (is_version_variable(*key)) {
            auto specifier = Specifier::parse(node.op + rhs);
            if (specifier) {
                auto version = Version::parse(lhs);
                return Result<bool>::success(version && specifier->contains(*version, true));
            }
        }
        return compare_strings(node.op, lhs, rhs);
    }

    Result<bool> run(const MarkerNode& node) const {
        // "and" binds tighter: for "a or b and c" the flags are {or, and}, so a is folded into
        // any_group at the "or" and group becomes b and c, giving a or (b and c). Every child is
        // evaluated, and the first failure is returned even when the result is decided.
        if (!node.is_list) return item(node);
        // Groups separated by "or"; a group holds when all its members do.
        bool any_group = false, group = true;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i && node.joined_by_or[i - 1]) {
                any_group = any_group || group;
                group = true;
            }
            auto value = run(node.children[i]);
            if (!value) return value;
            group = group && *value;
        }
        return Result<bool>::success(any_group || group);
    }
};

bool mentions(const MarkerNode& node, std::string_view variable) {
    if (node.is_list)
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](const MarkerNode& c) { return mentions(c, variable); });
    return (node.left_is_variable && node.left == variable) || (node.right_is_variable && node.right == variable);
}

}  // namespace

const std::string* MarkerEnvironment::lookup(std::string_view variable) const {
    // Only the canonical names of the environment's own fields are listed; "extra", "extras" and
    // "dependency_groups" give nullptr.
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"implementation_name", &implementation_name},
        {"implementation_version", &implementation_version},
        {"os_name", &os_name},
        {"platform_machine", &platform_machine},
        {"platform_release", &platform_release},
        {"platform_system", &platform_system},
        {"platform_version", &platform_version},
        {"python_full_version", &python_full_version},
        {"platform_python_implementation", &platform_python_implementation},
        {"python_version", &python_version},
        {"sys_platform", &sys_platform}};
    for (const auto& [name, field] : fields)
        if (name == variable) return field;
    return nullptr;
}

Result<Marker> Marker::parse(std::string_view text) {
    try {
        Reader reader(text);
        MarkerNode root = reader.marker(0);
        // marker() stops at the first text that continues no list, so leftovers such as an
        // unmatched ')' are rejected here.
        if (!reader.at_end()) reader.fail("Expected end of marker expression");
        normalize_extra_literals(root);
        return Result<Marker>::success(Marker(std::make_shared<const MarkerNode>(std::move(root))));
    } catch (const Fail& failure) {
        return Result<Marker>::failure(failure.message);
    }
}

Result<bool> Marker::evaluate(const MarkerEnvironment& environment, std::string_view extra) const {
    return Evaluation{environment, nullptr, normalize_name(extra)}.run(*root_);
}

Result<bool> Marker::evaluate_any(const MarkerEnvironment& environment,
                                  const std::vector<std::string>& extras) const {
    // No requested features reads like the empty name, not an empty set.
    if (extras.empty()) return evaluate(environment, "");
    std::vector<std::string> normalized;
    // Empty names are dropped before normalising: {"", "Dev"} becomes a set holding only the
    // normalised "Dev", and {""} an empty set.
    for (const auto& e : extras)
        if (!e.empty()) normalized.push_back(normalize_name(e));
    return Evaluation{environment, &normalized, {}}.run(*root_);
}

bool Marker::mentions_extra() const { return mentions(*root_, "extra"); }

std::string Marker::str() const { return format(*root_, true); }

// ------------------------------------------------------------- requirements

namespace {

// Without '[' no extras are read. "[]" gives an empty list; two names without a comma fail, and so
// does a trailing comma, because a name must follow every comma.
std::vector<std::string> extras_list(Reader& reader) {
    std::vector<std::string> extras;
    if (!reader.take('[')) return extras;
    reader.skip_ws();
    if (auto first = reader.identifier()) {
        extras.push_back(*first);
        while (true) {
            reader.skip_ws();
            if (reader.identifier()) reader.fail("Expected comma between extra names");
            if (!reader.take(',')) break;
            reader.skip_ws();
            auto next = reader.identifier();
            if (!next) reader.fail("Expected extra name after comma");
            extras.push_back(*next);
        }
    }
    reader.skip_ws();
    if (!reader.take(']')) reader.fail("Expected matching ']' for '[' of extras");
    reader.skip_ws();
    return extras;
}

// The specifier list runs to ';', ')' or the end of the text.
SpecifierSet specifier_list(Reader& reader, bool in_parentheses) {
    std::string_view rest = reader.rest();
    // Inside parentheses the list must end at ')'; outside, a missing ';' means it runs to the end
    // of the text.
    std::size_t end = rest.find_first_of(in_parentheses ? ")" : ";");
    if (!in_parentheses && end == std::string_view::npos) end = rest.size();
    if (end == std::string_view::npos) reader.fail("Expected matching ')' for '(' of version specifier");
    std::string_view list = rest.substr(0, end);
    // Every comma separates two clauses, a trailing one aside.
    auto set = SpecifierSet::parse(list);
    if (!set) reader.fail(set.error());
    std::size_t commas = static_cast<std::size_t>(std::count(list.begin(), list.end(), ','));
    std::size_t clauses = set->specifiers().size();
    std::string_view trimmed = list;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    bool trailing_comma = !trimmed.empty() && trimmed.back() == ',';
    // The clause count must match the commas: two clauses need one comma, or two when the list
    // ends with a comma, and an empty list has none; any other count fails.
    if (clauses != commas + 1 && !(clauses > 0 && clauses == commas && trailing_comma) && !(clauses == 0 && commas == 0))
        reader.fail("Invalid version specifier list");
    if (list.find_first_of("\n\r\f\v") != std::string_view::npos) reader.fail("Invalid version specifier list");
    // take is the only way to move the cursor, so the list is stepped over one character at a
    // time; each take succeeds because it names the character under the cursor.
    for (std::size_t i = 0; i < end; ++i) reader.take(rest[i]);
    return std::move(set).value();
}

}  // namespace

Result<Requirement> Requirement::parse(std::string_view text) {
    try {
        Reader reader(text);
        Requirement req;
        reader.skip_ws();
        // Grammar order: name, optional extras, then a URL after '@', a specifier list in
        // parentheses, a bare specifier list or nothing, and finally an optional marker after ';'.
        auto name = reader.identifier();
        if (!name) reader.fail("Expected package name at the start of dependency specifier");
        req.name = *name;
        req.normalized_name = normalize_name(req.name);
        reader.skip_ws();
        req.extras = extras_list(reader);
        // Extras are kept sorted and without duplicates as written, so "[b,a,a]" stores a and b.
        std::sort(req.extras.begin(), req.extras.end());
        req.extras.erase(std::unique(req.extras.begin(), req.extras.end()), req.extras.end());
        bool marker_allowed = true;
        if (reader.take('@')) {
            reader.skip_ws();
            std::size_t start = reader.pos();
            // The URL runs to the first white space, so a ';' touching it is part of the URL; a
            // marker after a URL needs white space before its ';'.
            while (!reader.at_end() && reader.peek() != ' ' && reader.peek() != '\t' && reader.peek() != '\n' &&
                   reader.peek() != '\r' && reader.peek() != '\f' && reader.peek() != '\v')
                reader.take(reader.peek());
            if (reader.pos() == start) reader.fail("Expected URL after @");
            req.url = std::string(text.substr(start, reader.pos() - start));
            if (!reader.at_end()) {
                std::size_t before = reader.pos();
                reader.skip_ws();
                if (reader.pos() == before) reader.fail("Expected whitespace after URL");
            }
            marker_allowed = !reader.at_end();
        } else if (reader.take('(')) {
            reader.skip_ws();
            req.specifier = specifier_list(reader, true);
            if (!reader.take(')')) reader.fail("Expected matching ')' for '(' of version specifier");
            reader.skip_ws();
        } else if (reader.peek() != ';' && !reader.at_end()) {
            req.specifier = specifier_list(reader, false);
        }
        if (marker_allowed && !reader.at_end()) {
            if (!reader.take(';')) reader.fail("Expected semicolon or end");
            MarkerNode root = reader.marker(0);
            normalize_extra_literals(root);
            req.marker = Marker(std::make_shared<const MarkerNode>(std::move(root)));
        }
        if (!reader.at_end()) reader.fail("Expected end of dependency specifier");
        return Result<Requirement>::success(std::move(req));
    } catch (const Fail& failure) {
        return Result<Requirement>::failure(failure.message);
    }
}

std::string Requirement::str() const {
    std::string out = name;
    if (!extras.empty()) {
        out += '[';
        for (std::size_t i = 0; i < extras.size(); ++i) out += (i ? "," : "") + extras[i];
        out += ']';
    }
    out += specifier.str();
    if (!url.empty()) {
        out += " @ " + url;
        // The space keeps the ';' out of the URL, which on reading would otherwise run up to it.
        if (marker) out += ' ';
    }
    if (marker) out += "; " + marker->str();
    return out;
}

Result<bool> Requirement::applies(const MarkerEnvironment& environment, const std::vector<std::string>& wanted) const {
    // Without a marker the requirement always applies; otherwise wanted extras use set semantics,
    // and none wanted compares "extra" with the empty name.
    if (!marker) return Result<bool>::success(true);
    return marker->evaluate_any(environment, wanted);
}

}  // namespace tarnwick::requirements
