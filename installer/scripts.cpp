/*
 * Turns a wheel's entry_points.txt into checked script entries and builds the text of POSIX
 * scripts from them. parse_entry_points keeps only console_scripts and gui_scripts lines whose
 * script name is a plain file name and whose target is module:function made of dotted identifiers.
 * launcher_script wraps one such entry in a small Python file, and rewrite_python_shebang points a
 * wheel's own "#!python" scripts at the environment's interpreter. Both take their first line from
 * shebang_for, which falls back to /bin/sh for interpreter paths a "#!" line cannot hold.
 */
#include "installer/scripts.h"

#include <cctype>

namespace tarnwick::installer::detail {

namespace {

std::string trimmed(const std::string& text) {
    std::size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

// Only dotted identifiers reach the generated launcher, so an entry point
// cannot smuggle code into it.
bool is_dotted_name(const std::string& text) {
    // Each dot-separated part must be non-empty and start with a letter, underscore or byte from
    // 0x80 up, with digits allowed after its first character: "a.b1" and "_x" pass, while "",
    // ".a", "a.", "a..b" and "1a" fail.
    if (text.empty()) return false;
    bool at_start = true;
    for (unsigned char c : text) {
        if (c == '.') {
            if (at_start) return false;
            at_start = true;
            continue;
        }
        // Bytes from 0x80 up pass unchecked so that UTF-8 identifiers are accepted; std::isalpha
        // sees only the single byte.
        bool letter = std::isalpha(c) || c == '_' || c >= 0x80;
        if (!letter && !(std::isdigit(c) && !at_start)) return false;
        at_start = false;
    }
    return !at_start;
}

bool is_safe_script_name(const std::string& name) {
    // The explicit length 3 puts the NUL into the set of refused characters; without it, the
    // literal would end at the NUL and only the two slashes would be refused.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\\0", 0, 3) == std::string::npos;
}

}  // namespace

bool parse_entry_points(const std::string& text, std::vector<EntryPoint>& entry_points,
                        std::string& error) {
    entry_points.clear();
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        // When the last line has no newline, start becomes text.size() + 1, which ends the loop.
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                error = "malformed section in entry_points.txt: " + line;
                return false;
            }
            section = trimmed(line.substr(1, line.size() - 2));
            continue;
        }
        // Lines before any section header or in other sections are skipped without being checked,
        // so a malformed line there fails nothing.
        if (section != "console_scripts" && section != "gui_scripts") continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "malformed entry point: " + line;
            return false;
        }
        EntryPoint entry;
        entry.script = trimmed(line.substr(0, equals));
        std::string target = trimmed(line.substr(equals + 1));
        // Extras ("module:func [extra]") only matter to resolvers.
        std::size_t bracket = target.find('[');
        if (bracket != std::string::npos) target = trimmed(target.substr(0, bracket));
        // A target without a colon leaves module and function empty, which is_dotted_name then
        // refuses as "not module:function".
        std::size_t colon = target.find(':');
        if (colon != std::string::npos) {
            entry.module = trimmed(target.substr(0, colon));
            entry.function = trimmed(target.substr(colon + 1));
        }
        if (!is_safe_script_name(entry.script)) {
            error = "unsafe script name in entry point: " + line;
            return false;
        }
        if (!is_dotted_name(entry.module) || !is_dotted_name(entry.function)) {
            error = "entry point is not module:function: " + line;
            return false;
        }
        entry_points.push_back(std::move(entry));
    }
    return true;
}

std::string shebang_for(const std::string& interpreter) {
    // Kernels split "#!" lines at blanks and cut them at 127 bytes (Linux's
    // older limit), so such paths are started by /bin/sh instead; the line
    // below is a no-op string for Python and an exec for the shell.
    if (interpreter.size() > 125 || interpreter.find_first_of(" \t") != std::string::npos) {
        std::string quoted;
        for (char c : interpreter) {
            // Each single quote becomes '"'"' (close the quote, add a double-quoted quote,
            // reopen), so the path survives inside the shell's single quotes.
            if (c == '\'' ) quoted += "'\"'\"'";
            else quoted.push_back(c);
        }
        return "#!/bin/sh\n'''exec' '" + quoted + "' \"$0\" \"$@\"\n' '''\n";
    }
    return "#!" + interpreter + "\n";
}

std::string launcher_script(const EntryPoint& entry_point, const std::string& interpreter) {
    // Only the first part of a dotted function is imported: function "cli.main" from module "pkg"
    // gives "from pkg import cli" and a call to cli.main().
    std::string head = entry_point.function.substr(0, entry_point.function.find('.'));
    return shebang_for(interpreter) +
           "# -*- coding: utf-8 -*-\n"
           "import sys\n"
           "from " + entry_point.module + " import " + head + "\n"
           "if __name__ == \"__main__\":\n"
           "    if sys.argv[0].endswith(\"-script.pyw\"):\n"
           "        sys.argv[0] = sys.argv[0][:-11]\n"
           "    elif sys.argv[0].endswith(\".exe\"):\n"
           "        sys.argv[0] = sys.argv[0][:-4]\n"
           "    sys.exit(" + entry_point.function + "())\n";
}

bool rewrite_python_shebang(const std::string& contents, const std::string& interpreter,
                            std::string& rewritten) {
    if (contents.rfind("#!python", 0) != 0) return false;
    std::size_t end = contents.find('\n');
    std::string rest = end == std::string::npos ? "" : contents.substr(end + 1);
    // For "#!python -u\r\nrest", arguments is " -u\r" and then " -u" once the \r goes; with no
    // newline, the whole line after "#!python" is arguments and rest is empty.
    std::string arguments = contents.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    if (!arguments.empty() && arguments.back() == '\r') arguments.pop_back();
    // "#!pythonw" names the windowed interpreter, which POSIX lacks.
    if (!arguments.empty() && arguments.front() == 'w') arguments.erase(0, 1);
    std::string shebang = shebang_for(interpreter);
    // Arguments are kept only on a direct "#!" line: pop_back drops its newline, giving e.g.
    // "#!/env/bin/python -u\n"; the /bin/sh form drops them.
    if (!arguments.empty() && shebang.rfind("#!/bin/sh", 0) != 0) {
        shebang.pop_back();
        shebang += arguments + "\n";
    }
    rewritten = shebang + rest;
    return true;
}

}  // namespace tarnwick::installer::detail
