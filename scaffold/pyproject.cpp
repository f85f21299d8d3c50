/*
 * Adds or replaces one requirement in the [project] dependencies array of pyproject.toml text,
 * editing the text in place so the file's other lines, comments and layout stay as written. toml++
 * is used only to validate the input and to read the dependencies back. A hand-written scanner
 * locates the [project] table body and the spans of the dependencies array's string items, which
 * the edit then splices into. After any edit the result is parsed again, and the text is returned
 * only if the exact requirement string now appears in the array; otherwise only an error is set.
 */
#include "scaffold/pyproject.h"

#include <cctype>
#include <sstream>

#include <toml++/toml.h>

#include "lockfile/pylock.h"

namespace tarnwick::scaffold {
namespace {

// Quoting goes through the lockfile writer's TOML string encoder, so items written here are
// escaped the same way as lock files.
std::string quoted(const std::string& text) { return lockfile::toml_string(text); }

// The project name a requirement string starts with, normalised the way the
// index compares names (case-folded, runs of "-", "_" and "." as one "-").
std::string requirement_key(const std::string& requirement) {
    std::string key;
    bool separator = false;
    std::size_t i = 0;
    while (i < requirement.size() && std::isspace(static_cast<unsigned char>(requirement[i]))) ++i;
    for (; i < requirement.size(); ++i) {
        char c = requirement[i];
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (separator && !key.empty()) key += '-';
            separator = false;
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c == '-' || c == '_' || c == '.') {
            separator = true;
        } else {
            break;
        }
    }
    return key;
}

std::optional<toml::table> parse_toml(const std::string& text, std::string& error) {
    try {
        // The source name is passed so the parse error refers to pyproject.toml; the message below
        // adds the line where parsing failed.
        return toml::parse(std::string_view(text), std::string_view("pyproject.toml"));
    } catch (const toml::parse_error& failure) {
        std::ostringstream message;
        message << "pyproject.toml is not valid TOML: " << failure.description() << " (line "
                << failure.source().begin.line << ")";
        error = message.str();
        return std::nullopt;
    }
}

// A position in the text and what is there, found by a scanner that knows
// TOML's strings and comments well enough to find table headers, the
// dependencies key and the string items of its array.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool starts_with_at(const std::string& text, std::size_t at, const char* prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The end of the string literal that starts at `at` (one past its closing
// quote), or npos when it is not closed.
std::size_t string_end(const std::string& text, std::size_t at) {
    // Triple delimiters are tried before single quotes, so an opening """ is not read as an empty
    // "" string followed by a stray quote.
    for (const char* delimiter : {"\"\"\"", "'''"}) {
        if (starts_with_at(text, at, delimiter)) {
            bool basic = delimiter[0] == '"';
            for (std::size_t i = at + 3; i < text.size(); ++i) {
                // Only basic (double-quoted) strings have escapes; a backslash skips the next
                // character so an escaped quote does not close the string.
                if (basic && text[i] == '\\') { ++i; continue; }
                if (starts_with_at(text, i, delimiter)) {
                    // A closing run may hold up to two extra quotes of content.
                    std::size_t close = i + 3;
                    while (close < text.size() && close < i + 5 && text[close] == delimiter[0]) ++close;
                    // For `"""a"""""` the closing run starts at the first of the five quotes after
                    // a, and close ends past all five, the first two counting as content.
                    return close;
                }
            }
            return std::string::npos;
        }
    }
    char quote = text[at];
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // Single-line strings cannot cross a newline, so meeting one before the closing quote
        // means the string is unclosed.
        if (text[i] == '\n') return std::string::npos;
        if (quote == '"' && text[i] == '\\') { ++i; continue; }
        if (text[i] == quote) return i + 1;
    }
    return std::string::npos;
}

std::size_t line_end(const std::string& text, std::size_t at) {
    std::size_t end = text.find('\n', at);
    return end == std::string::npos ? text.size() : end;
}

std::size_t line_start(const std::string& text, std::size_t at) {
    // The search starts one before at, so a position that is itself a newline finds the previous
    // line; at 0, or on the first line, the result is 0.
    std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    return (at == 0 || start == std::string::npos) ? 0 : start + 1;
}

// Where the [project] table's body lies: from after its header line to the
// next table header (or the end). Strings and comments are skipped, so a "["
// inside them is not taken for a header.
std::optional<Span> project_table(const std::string& text) {
    std::optional<std::size_t> body;
    std::size_t i = 0;
    bool line_begin = true;
    int depth = 0;  // brackets of values (arrays, inline tables) still open
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') { line_begin = true; ++i; continue; }
        if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
        // The newline ending the comment is left for the next iteration, which marks the start of
        // a new line.
        if (c == '#') { i = line_end(text, i); continue; }
        if (c == '"' || c == '\'') {
            std::size_t end = string_end(text, i);
            // An unclosed string makes the layout unknown, so no table is reported at all.
            if (end == std::string::npos) return std::nullopt;
            i = end;
            line_begin = false;
            continue;
        }
        // A "[" counts as a header only at the start of a line and outside any open value bracket,
        // so a line inside a multi-line array is not taken for a table.
        if (line_begin && depth == 0 && c == '[') {
            std::size_t end = line_end(text, i);
            // Once [project] has been seen, any later header, including an array-of-tables header,
            // ends its body at the start of that header's line.
            if (body) return Span{*body, line_start(text, i)};
            std::string header = text.substr(i, end - i);
            std::size_t comment = header.find('#');
            header = header.substr(0, comment);
            while (!header.empty() && std::isspace(static_cast<unsigned char>(header.back()))) header.pop_back();
            std::string compact;
            // Whitespace inside the header is dropped so "[ project ]" matches; the trailing
            // comment was cut off above.
            for (char h : header) if (!std::isspace(static_cast<unsigned char>(h))) compact += h;
            // The body begins after the header's newline, or at the end of the text when the
            // header is the last line.
            if (compact == "[project]") body = end < text.size() ? end + 1 : end;
            i = end;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        line_begin = false;
        ++i;
    }
    // When [project] is the last table, its body runs to the end of the text.
    if (body) return Span{*body, text.size()};
    return std::nullopt;
}

// The array value of `dependencies = [...]` inside the table body: its
// brackets and the spans of its string items, in order.
struct DependencyArray {
    Span brackets;  // begin at "[", end one past "]"
    std::vector<Span> items;
};

std::optional<DependencyArray> dependency_array(const std::string& text, Span table) {
    // Walks the table body one logical line at a time, reading a bare key at the start of each
    // line.
    std::size_t at = table.begin;
    while (at < table.end) {
        std::size_t end = line_end(text, at);
        std::size_t key = at;
        while (key < end && (text[key] == ' ' || text[key] == '\t')) ++key;
        std::size_t name_end = key;
        while (name_end < end && (std::isalnum(static_cast<unsigned char>(text[name_end])) ||
                                  text[name_end] == '-' || text[name_end] == '_'))
            ++name_end;
        std::size_t equals = name_end;
        while (equals < end && (text[equals] == ' ' || text[equals] == '\t')) ++equals;
        // Only the bare key spelled exactly "dependencies" (12 characters) followed by "="
        // matches; a longer key such as "dependencies_x" fails the length check.
        if (text.compare(key, name_end - key, "dependencies") == 0 && name_end - key == 12 &&
            equals < end && text[equals] == '=') {
            std::size_t open = equals + 1;
            while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
            // A dependencies value that is not an array gives no array span.
            if (open >= text.size() || text[open] != '[') return std::nullopt;
            DependencyArray array;
            array.brackets.begin = open;
            // Inside the array, comments are skipped and every string literal is recorded as an
            // item; the first "]" outside a string ends the array. Non-string values are not
            // recorded, which is why the caller compares item counts.
            for (std::size_t i = open + 1; i < text.size();) {
                char c = text[i];
                if (c == '#') { i = line_end(text, i); continue; }
                if (c == '"' || c == '\'') {
                    std::size_t close = string_end(text, i);
                    if (close == std::string::npos) return std::nullopt;
                    array.items.push_back(Span{i, close});
                    i = close;
                    continue;
                }
                if (c == ']') {
                    array.brackets.end = i + 1;
                    return array;
                }
                ++i;
            }
            return std::nullopt;
        }
        // Skip a multi-line value of another key so its lines are not read as keys.
        std::size_t next = end + 1;
        for (std::size_t i = key; i < end && i < text.size();) {
            if (text[i] == '#') break;
            if (text[i] == '"' || text[i] == '\'') {
                std::size_t close = string_end(text, i);
                if (close == std::string::npos) return std::nullopt;
                i = close;
                // A string that closes past this line, as a multi-line string would, moves the
                // next line to read to the one after its closing quote.
                if (close > end) next = line_end(text, close) + 1;
                continue;
            }
            ++i;
        }
        at = next;
    }
    return std::nullopt;
}

std::string minimal_project(const std::string& project_name, const std::string& requirement) {
    // A fresh table with version 0.1.0 and the requirement as the single item of a multi-line
    // array.
    return "[project]\nname = " + quoted(project_name) + "\nversion = \"0.1.0\"\ndependencies = [\n    " +
           quoted(requirement) + ",\n]\n";
}

// Inserts an item before the closing bracket, one item to a line when the
// array already spans lines, else inline.
std::string with_item_appended(const std::string& text, const DependencyArray& array,
                               const std::string& item) {
    std::size_t close = array.brackets.end - 1;
    // The array counts as multi-line when a newline lies between its "[" and "]".
    bool multiline = text.find('\n', array.brackets.begin) < close;
    std::string result = text;
    if (multiline) {
        std::size_t close_line = line_start(text, close);
        // True when only blanks precede "]" on its line, so the new item can go on a line of its
        // own just above it.
        bool bracket_alone = text.find_first_not_of(" \t", close_line) == close;
        std::string indent = "    ";
        if (!array.items.empty()) {
            std::size_t item_line = line_start(text, array.items.back().begin);
            // The new item copies the last item's indentation when that prefix is only blanks; if
            // other text precedes the item on its line, four spaces are used.
            indent = text.substr(item_line, array.items.back().begin - item_line);
            if (indent.find_first_not_of(" \t") != std::string::npos) indent = "    ";
        }
        std::string insertion = indent + item + ",\n";
        if (!array.items.empty()) {
            // The previous last item needs a comma after it.
            std::size_t after = array.items.back().end;
            std::size_t next = text.find_first_not_of(" \t\r\n", after);
            while (next != std::string::npos && text[next] == '#') next = text.find_first_not_of(" \t\r\n", line_end(text, next));
            if (next == close) result.insert(after, ",");
            // The inserted comma shifts both the bracket and its line start one character to the
            // right.
            if (next == close) close += 1, close_line += 1;
        }
        if (bracket_alone) result.insert(close_line, insertion);
        else result.insert(close, "\n" + insertion);
        return result;
    }
    std::string separator = array.items.empty() ? "" : ", ";
    // A trailing comma already there needs no second one.
    std::size_t last = text.find_last_not_of(" \t", close - 1);
    // Inline, `["a"]` becomes `["a", "b"]`, `["a",]` also becomes `["a", "b"]` using only a space,
    // and `[]` becomes `["b"]`.
    if (!array.items.empty() && last != std::string::npos && text[last] == ',') separator = " ";
    result.insert(close, separator + item);
    return result;
}

}  // namespace

PyprojectEdit add_project_dependency(const std::string& current, const std::string& requirement,
                                     const std::string& project_name) {
    PyprojectEdit edit;
    // Empty input is treated as a new file; text that is not valid TOML returns with only the
    // parse error set.
    if (!current.empty() && !parse_toml(current, edit.error)) return edit;
    std::string text;
    std::optional<Span> table = project_table(current);
    if (!table) {
        text = current;
        // The appended table is separated from existing content by one blank line, with a newline
        // added first if the text lacked one.
        if (!text.empty() && text.back() != '\n') text += '\n';
        if (!text.empty()) text += '\n';
        text += minimal_project(project_name, requirement);
    } else if (auto array = dependency_array(current, *table)) {
        std::string key = requirement_key(requirement);
        PyprojectDependencies existing = project_dependencies(current);
        text = current;
        bool replaced = false;
        // Spans can be matched to parsed values by index only when the scanner and the parser saw
        // the same number of items; otherwise the requirement is appended.
        if (existing.requirements.size() == array->items.size()) {
            // The search runs from the last item, so when several entries share the name, the last
            // one is the one replaced.
            for (std::size_t i = array->items.size(); i-- > 0;) {
                if (requirement_key(existing.requirements[i]) != key) continue;
                const Span& item = array->items[i];
                text.replace(item.begin, item.end - item.begin, quoted(requirement));
                replaced = true;
                break;
            }
        }
        if (!replaced) text = with_item_appended(current, *array, quoted(requirement));
    } else {
        // No dependencies key yet: it goes at the end of the table's keys.
        std::size_t at = table->end;
        while (at > table->begin && (current[at - 1] == '\n' || current[at - 1] == ' ')) --at;
        // The block goes right after that line's newline; if the line ends the text, it is
        // appended at the end instead.
        std::size_t insert = at < current.size() ? line_end(current, at) : current.size();
        text = current;
        std::string block = "dependencies = [\n    " + quoted(requirement) + ",\n]\n";
        if (insert >= text.size()) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += block;
        } else {
            text.insert(insert + 1, block);
        }
    }
    // Parsing the edited text again is the final check: the exact requirement string must now be
    // in the array, or the edit is reported as failed and no text is set.
    PyprojectDependencies check = project_dependencies(text);
    bool present = false;
    for (const std::string& item : check.requirements) present = present || item == requirement;
    if (!check.error.empty() || !present) {
        edit.error = "could not add " + requirement + " to pyproject.toml's [project] dependencies" +
                     (check.error.empty() ? "" : ": " + check.error);
        return edit;
    }
    edit.text = std::move(text);
    return edit;
}

PyprojectDependencies project_dependencies(const std::string& text) {
    PyprojectDependencies result;
    std::optional<toml::table> root = parse_toml(text, result.error);
    if (!root) return result;
    // A missing [project] table or dependencies key yields an empty list with no error.
    const toml::node* node = (*root)["project"]["dependencies"].node();
    if (!node) return result;
    const toml::array* array = node->as_array();
    if (!array) {
        result.error = "pyproject.toml: [project] dependencies is not an array";
        return result;
    }
    for (const toml::node& item : *array) {
        auto value = item.value<std::string>();
        // On a non-string item the error is set and the strings read before it are kept in
        // requirements.
        if (!value) {
            result.error = "pyproject.toml: [project] dependencies holds a value that is not a string";
            return result;
        }
        result.requirements.push_back(*value);
    }
    return result;
}

}  // namespace tarnwick::scaffold
