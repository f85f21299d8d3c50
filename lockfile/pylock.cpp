/*
 * Converts between the Pylock structures and pylock.toml text. Rendering writes the TOML by hand
 * into a string stream, passing every string through toml_string and sorting packages,
 * dependencies and wheels by name so the same input gives the same bytes. Parsing hands the text
 * to toml++, requires a lock-version starting with "1.", then reads the top-level fields, the
 * [tool.tarnwick] table and each package in turn. It stops at the first package or file that lacks
 * a required field, returning the error text with no lock.
 */
#include "lockfile/pylock.h"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

namespace tarnwick::lockfile {

// Bytes below 0x20, DEL, a double quote or a backslash send the text to toml++ for escaping; bytes
// from 0x80 up stay plain, so UTF-8 passes through untouched. For example "numpy" becomes "numpy"
// in quotes, while a"b goes to toml++.
std::string toml_string(const std::string& text) {
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
    if (plain) return "\"" + text + "\"";
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

namespace {

std::string quoted(const std::string& text) { return toml_string(text); }

// Each item gets its own line with a trailing comma, e.g. {"x"} gives "[\n    \"x\",\n]".
std::string string_array(const std::vector<std::string>& items) {
    if (items.empty()) return "[]";
    std::string text = "[\n";
    for (const std::string& item : items) text += "    " + quoted(item) + ",\n";
    return text + "]";
}

// An upload time goes into the file unquoted, as a TOML date-time, so only a
// text that TOML reads as one is written.
bool is_toml_date_time(const std::string& text) {
    // The text is spliced after "t = ", so a newline, '#' or '=' could let it carry a comment or
    // extra content past the single value being tested; such text is refused before parsing.
    if (text.empty() || text.find_first_of("\n#=") != std::string::npos) return false;
    try {
        toml::table parsed = toml::parse("t = " + text);
        return parsed["t"].is_date_time();
    } catch (const toml::parse_error&) {
        return false;
    }
}

// A file as one inline table: the format's arrays of files read best one
// file to a line.
std::string file_table(const PylockFile& file) {
    std::string text = "{ name = " + quoted(file.name) + ", url = " + quoted(file.url);
    // An upload time that is not a TOML date-time is left out rather than quoted. A size of 0 is
    // still written, because only an absent size is skipped.
    if (is_toml_date_time(file.upload_time)) text += ", upload-time = " + file.upload_time;
    if (file.size) text += ", size = " + std::to_string(*file.size);
    return text + ", hashes = { sha256 = " + quoted(file.sha256) + " } }";
}

void render_package(std::ostringstream& out, const PylockPackage& package) {
    out << "\n[[packages]]\n";
    out << "name = " << quoted(package.name) << "\n";
    out << "version = " << quoted(package.version) << "\n";
    if (!package.requires_python.empty())
        out << "requires-python = " << quoted(package.requires_python) << "\n";
    if (!package.dependencies.empty()) {
        // Sorting a copy leaves the package untouched and keeps the output independent of the
        // input order.
        std::vector<std::string> names = package.dependencies;
        std::sort(names.begin(), names.end());
        out << "dependencies = [";
        for (std::size_t i = 0; i < names.size(); ++i)
            out << (i ? ", " : "") << "{ name = " << quoted(names[i]) << " }";
        out << "]\n";
    }
    if (!package.index.empty()) out << "index = " << quoted(package.index) << "\n";
    if (package.sdist) out << "sdist = " << file_table(*package.sdist) << "\n";
    if (!package.wheels.empty()) {
        std::vector<PylockFile> wheels = package.wheels;
        std::sort(wheels.begin(), wheels.end(),
                  [](const PylockFile& a, const PylockFile& b) { return a.name < b.name; });
        out << "wheels = [\n";
        for (const PylockFile& wheel : wheels) out << "    " << file_table(wheel) << ",\n";
        out << "]\n";
    }
}

// Only a string value counts; a number, a table or a missing key all give nullopt.
std::optional<std::string> string_at(const toml::node_view<const toml::node>& node) {
    if (auto value = node.value<std::string>()) return *value;
    return std::nullopt;
}

// Upload times are TOML date-times; they are kept as their RFC 3339 text.
std::string date_time_text(const toml::node_view<const toml::node>& node) {
    // A value that is not a date-time, such as a plain date or a string, reads as "".
    if (!node.is_date_time()) return "";
    std::ostringstream out;
    out << *node.as_date_time();
    return out.str();
}

std::optional<PylockFile> parse_file(const toml::node_view<const toml::node>& node,
                                     const std::string& package, std::string& error) {
    PylockFile file;
    file.name = string_at(node["name"]).value_or("");
    file.url = string_at(node["url"]).value_or("");
    file.sha256 = string_at(node["hashes"]["sha256"]).value_or("");
    // Size is taken only when the value is an integer; anything else leaves it empty.
    if (auto size = node["size"].value<std::int64_t>()) file.size = *size;
    file.upload_time = date_time_text(node["upload-time"]);
    if (file.url.empty() || file.sha256.empty()) {
        error = "pylock.toml: a file of " + package + " has no url or no sha256 hash";
        return std::nullopt;
    }
    if (file.name.empty()) file.name = file.url.substr(file.url.rfind('/') + 1);
    return file;
}

std::optional<PylockPackage> parse_package(const toml::table& table, std::string& error) {
    // A node_view lets lookups of missing keys chain without throwing; each one reads as empty.
    toml::node_view<const toml::node> node{table};
    PylockPackage package;
    package.name = string_at(node["name"]).value_or("");
    package.version = string_at(node["version"]).value_or("");
    if (package.name.empty() || package.version.empty()) {
        error = "pylock.toml: a package has no name or no version";
        return std::nullopt;
    }
    package.index = string_at(node["index"]).value_or("");
    package.requires_python = string_at(node["requires-python"]).value_or("");
    // Dependency entries without a string name are skipped without an error.
    if (const toml::array* dependencies = node["dependencies"].as_array())
        for (const toml::node& dependency : *dependencies)
            if (auto name = string_at(toml::node_view<const toml::node>{dependency}["name"]))
                package.dependencies.push_back(*name);
    // An sdist that fails to parse fails the whole package; parse_file has already written the
    // message.
    if (node["sdist"].is_table()) {
        package.sdist = parse_file(node["sdist"], package.name, error);
        if (!package.sdist) return std::nullopt;
    }
    if (const toml::array* wheels = node["wheels"].as_array()) {
        for (const toml::node& wheel : *wheels) {
            auto file = parse_file(toml::node_view<const toml::node>{wheel}, package.name, error);
            if (!file) return std::nullopt;
            package.wheels.push_back(*file);
        }
    }
    return package;
}

}  // namespace

std::string render_pylock(const Pylock& lock) {
    std::ostringstream out;
    out << "lock-version = \"1.0\"\n";
    if (!lock.requires_python.empty())
        out << "requires-python = " << quoted(lock.requires_python) << "\n";
    out << "extras = []\n";
    out << "dependency-groups = []\n";
    out << "default-groups = []\n";
    out << "created-by = " << quoted(lock.created_by) << "\n";
    // Pointers are sorted so the caller's vector keeps its order. std::sort is not stable, so two
    // packages with equal names may come out in either order.
    std::vector<const PylockPackage*> packages;
    for (const PylockPackage& package : lock.packages) packages.push_back(&package);
    std::sort(packages.begin(), packages.end(),
              [](const PylockPackage* a, const PylockPackage* b) { return a->name < b->name; });
    for (const PylockPackage* package : packages) render_package(out, *package);
    out << "\n[tool.tarnwick]\n";
    out << "target-python = " << quoted(lock.target_python) << "\n";
    out << "target-platform = " << quoted(lock.target_platform) << "\n";
    out << "requirements = " << string_array(lock.requirements) << "\n";
    return out.str();
}

PylockParse parse_pylock(const std::string& text) {
    PylockParse result;
    toml::table root;
    try {
        // The source name "pylock.toml" is attached to parse errors, and the message reports the
        // line where the failing span begins.
        root = toml::parse(std::string_view(text), std::string_view("pylock.toml"));
    } catch (const toml::parse_error& failure) {
        std::ostringstream message;
        message << "pylock.toml is not valid TOML: " << failure.description() << " (line "
                << failure.source().begin.line << ")";
        result.error = message.str();
        return result;
    }
    toml::node_view<const toml::node> node{root};
    std::string version = string_at(node["lock-version"]).value_or("");
    // Any 1.x version such as "1.0" or "1.7" is accepted; "2.0" and a missing lock-version are
    // refused.
    if (version.empty() || version.substr(0, 2) != "1.") {
        result.error = "pylock.toml: unsupported lock-version \"" + version + "\"";
        return result;
    }
    Pylock lock;
    lock.requires_python = string_at(node["requires-python"]).value_or("");
    lock.created_by = string_at(node["created-by"]).value_or("");
    lock.target_python = string_at(node["tool"]["tarnwick"]["target-python"]).value_or("");
    lock.target_platform = string_at(node["tool"]["tarnwick"]["target-platform"]).value_or("");
    // Requirements that are not strings are skipped.
    if (const toml::array* requirements = node["tool"]["tarnwick"]["requirements"].as_array())
        for (const toml::node& requirement : *requirements)
            if (auto value = requirement.value<std::string>()) lock.requirements.push_back(*value);
    // A missing packages array gives an empty package list rather than an error, but an entry that
    // is not a table fails the parse.
    if (const toml::array* packages = node["packages"].as_array()) {
        for (const toml::node& entry : *packages) {
            const toml::table* table = entry.as_table();
            if (!table) {
                result.error = "pylock.toml: an entry of packages is not a table";
                return result;
            }
            // parse_package writes its message straight into result.error, so returning here
            // reports it with lock left empty.
            auto package = parse_package(*table, result.error);
            if (!package) return result;
            lock.packages.push_back(std::move(*package));
        }
    }
    result.lock = std::move(lock);
    return result;
}

}  // namespace tarnwick::lockfile
