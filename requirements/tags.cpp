// Wheel file names and the compatibility tags a target interpreter supports.

#include <algorithm>

#include "requirements/requirements.h"

namespace tarnwick::requirements {

namespace {

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Splits on every separator and keeps empty pieces, so "a--b" gives {"a", "", "b"} and "" gives
// {""}; the result is never empty. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool is_python_identifier(std::string_view text) {
    // ASCII letters, digits and '_', not starting with a digit (tags never
    // use other scripts).
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    });
}

// These are the characters the project-name part of a wheel file name may hold. '-' is left out
// because it separates the file name's parts.
bool is_wheel_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// "linux-x86_64" to "linux_x86_64".
std::string platform_word(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '.' || c == '-' || c == ' ') c = '_';
    return out;
}

// Builds Linux platform tags from most to least specific: plain "linux_<arch>" first, then
// manylinux levels from the target's glibc downward, then musllinux levels. A platform that does
// not start with "linux_" is returned alone.
std::vector<std::string> linux_platforms(const TargetInterpreter& t) {
    std::string platform_name = platform_word(t.platform);
    if (platform_name.rfind("linux_", 0) != 0) return {platform_name};
    // The reported machine may be the 64-bit kernel's, so for a 32-bit interpreter the tag is
    // rewritten to the 32-bit architecture.
    if (t.is_32bit) {
        if (platform_name == "linux_x86_64") platform_name = "linux_i686";
        else if (platform_name == "linux_aarch64") platform_name = "linux_armv8l";
    }
    // Drops the six characters of "linux_". armv8l gets armv7l as well, in that order, so both
    // kinds of wheels are accepted.
    std::string arch = platform_name.substr(6);
    std::vector<std::string> archs = arch == "armv8l" ? std::vector<std::string>{"armv8l", "armv7l"}
                                                      : std::vector<std::string>{arch};
    std::vector<std::string> out;
    for (const auto& a : archs) out.push_back("linux_" + a);
    if (t.glibc) {
        // glibc keeps its ABI across releases: every older manylinux level
        // down to 2.17 (2.5 on x86) works, and the legacy names stand for
        // 2.17, 2.12 and 2.5.
        bool x86 = std::find_if(archs.begin(), archs.end(), [](const std::string& a) {
                       return a == "x86_64" || a == "i686";
                   }) != archs.end();
        // too_old is the newest version that never gets a tag; the minor loop stops strictly above
        // its minor. Example: glibc (2, 31) on x86_64 gives manylinux_2_31 down to manylinux_2_5,
        // with manylinux2014 after 2_17, manylinux2010 after 2_12 and manylinux1 after 2_5. On
        // aarch64 it stops at 2_17.
        std::pair<int, int> too_old = x86 ? std::pair{2, 4} : std::pair{2, 16};
        std::vector<std::pair<int, int>> maxima{*t.glibc};
        // When the glibc major is above 2, each lower major down to 2 is added with a ceiling
        // minor of 50. Majors other than too_old's major run down to minor 0, because min_minor is
        // -1.
        for (int major = t.glibc->first - 1; major > 1; --major) maxima.push_back({major, 50});
        for (const auto& a : archs) {
            for (const auto& [major, top] : maxima) {
                int min_minor = major == too_old.first ? too_old.second : -1;
                for (int minor = top; minor > min_minor; --minor) {
                    out.push_back("manylinux_" + std::to_string(major) + "_" + std::to_string(minor) + "_" + a);
                    if (major == 2 && minor == 17) out.push_back("manylinux2014_" + a);
                    if (major == 2 && minor == 12) out.push_back("manylinux2010_" + a);
                    if (major == 2 && minor == 5) out.push_back("manylinux1_" + a);
                }
            }
        }
    }
    // Keeps the target's musl major and counts the minor down to 0 for each architecture. For
    // example, (1, 2) gives musllinux_1_2, musllinux_1_1 and musllinux_1_0.
    if (t.musl) {
        for (const auto& a : archs)
            for (int minor = t.musl->second; minor >= 0; --minor)
                out.push_back("musllinux_" + std::to_string(t.musl->first) + "_" + std::to_string(minor) + "_" + a);
    }
    return out;
}

// Only a target whose platform_system marker is "Linux" gets the expanded list. Every other target
// yields exactly one platform tag.
std::vector<std::string> platform_tags(const TargetInterpreter& t) {
    if (t.markers.platform_system == "Linux") return linux_platforms(t);
    return {platform_word(t.platform)};
}

// Joins the two numbers without a separator: (3, 11) gives "311" and (3, 9) gives "39".
std::string nodot(int major, int minor) { return std::to_string(major) + std::to_string(minor); }

// An unknown implementation name is used as it is, so its interpreter tag is the full name
// followed by the version.
std::string short_interpreter_name(const std::string& implementation) {
    if (implementation == "cpython") return "cp";
    if (implementation == "pypy") return "pp";
    if (implementation == "ironpython") return "ip";
    if (implementation == "jython") return "jy";
    return implementation;
}

// The ABIs of a CPython build, its own first: "cp311", "cp313t", and for a
// debug build "cp311d" followed by "cp311", whose modules it also loads.
std::vector<std::string> cpython_abis(const TargetInterpreter& t) {
    // The "t" suffix is added only for 3.13 and later, even when gil_disabled is set on an older
    // target.
    std::string base = "cp" + nodot(t.major, t.minor);
    std::string threading = (t.major > 3 || (t.major == 3 && t.minor >= 13)) && t.gil_disabled ? "t" : "";
    std::vector<std::string> abis{base + threading + (t.debug ? "d" : "")};
    if (t.debug) abis.push_back(base + threading);
    return abis;
}

// Other interpreters name their ABI in SOABI: "pypy39-pp73-x86_64-linux-gnu"
// gives "pypy39_pp73".
std::vector<std::string> generic_abis(const TargetInterpreter& t) {
    // An empty soabi gives no ABI, and the caller still adds "none". For PyPy the first two '-'
    // pieces are joined; otherwise only the first piece is used. In both cases '.', '-' and ' '
    // become '_'.
    auto parts = split(t.soabi, '-');
    if (t.soabi.empty()) return {};
    if (parts.size() >= 2 && t.implementation == "pypy")
        return {platform_word(std::string(parts[0]) + "_" + std::string(parts[1]))};
    return {platform_word(parts[0])};
}

}  // namespace

// Expands a compressed "interp-abi-platform" triple into every combination, lower-cased and
// without repeats, ordered by interpreter, then ABI, then platform. "py2.py3-none-any" gives
// py2-none-any and py3-none-any. Malformed input gives an empty vector: not three parts, an empty
// dotted member, or an interpreter that is not an identifier.
std::vector<Tag> parse_tag_set(std::string_view text) {
    std::vector<Tag> tags;
    auto components = split(text, '-');
    if (components.size() != 3) return tags;
    std::vector<std::vector<std::string_view>> sets;
    for (auto component : components) {
        auto members = split(component, '.');
        for (auto member : members)
            if (member.empty()) return {};
        sets.push_back(members);
    }
    for (auto interpreter : sets[0])
        if (!is_python_identifier(interpreter)) return {};
    for (auto interpreter : sets[0])
        for (auto abi : sets[1])
            for (auto platform : sets[2]) {
                Tag tag{to_lower(interpreter), to_lower(abi), to_lower(platform)};
                // The linear search keeps the first occurrence, so "PY3.py3-none-any" yields one
                // tag after lower-casing.
                if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
            }
    return tags;
}

// Parses "name-version[-build]-interp-abi-platform.whl". Both the five-part and six-part forms
// take the tags from the last three parts, and the build tag is read from index 2 only when there
// are six parts.
Result<WheelName> WheelName::parse(std::string_view filename) {
    auto fail = [&](const std::string& why) {
        return Result<WheelName>::failure("Invalid wheel filename (" + why + "): '" + std::string(filename) + "'");
    };
    if (filename.size() < 4 || filename.substr(filename.size() - 4) != ".whl") return fail("extension must be '.whl'");
    std::string_view stem = filename.substr(0, filename.size() - 4);
    auto parts = split(stem, '-');
    if (parts.size() != 5 && parts.size() != 6) return fail("wrong number of parts");
    std::string_view name = parts[0];
    if (name.empty() || name.find("__") != std::string_view::npos ||
        !std::all_of(name.begin(), name.end(), is_wheel_name_char))
        return fail("invalid project name");
    auto version = Version::parse(parts[1]);
    if (!version) return fail("invalid version");
    // The project name is stored normalized. The build tag starts empty, and the tags are filled
    // in only after they validate.
    WheelName wheel{normalize_name(name), std::move(version).value(), std::nullopt, {}};
    if (parts.size() == 6) {
        std::string_view build = parts[2];
        // The build tag must start with digits, and the rest is kept as a text suffix: "1abc"
        // gives 1 and "abc". At most 19 digits always fit in an unsigned 64-bit value, so stoull
        // cannot go out of range.
        std::size_t digits = 0;
        while (digits < build.size() && build[digits] >= '0' && build[digits] <= '9') ++digits;
        if (digits == 0 || digits > 19) return fail("invalid build number");
        wheel.build = BuildTag{std::stoull(std::string(build.substr(0, digits))), std::string(build.substr(digits))};
    }
    std::string tag_text = std::string(parts[parts.size() - 3]) + "-" + std::string(parts[parts.size() - 2]) + "-" +
                           std::string(parts[parts.size() - 1]);
    wheel.tags = parse_tag_set(tag_text);
    if (wheel.tags.empty()) return fail("invalid tag set");
    return Result<WheelName>::success(std::move(wheel));
}

// Lists every tag the target accepts, best first, so a tag's index is its preference rank. For
// non-debug CPython 3.11 with one platform p the order is: cp311-cp311-p, cp311-abi3-p,
// cp311-none-p, cp310-abi3-p down to cp32-abi3-p, py311-none-p, py3-none-p, py310-none-p down to
// py30-none-p, cp311-none-any, then the py tags with "any" in the same order.
std::vector<Tag> supported_tags(const TargetInterpreter& t) {
    std::vector<Tag> tags;
    const std::vector<std::string> platforms = platform_tags(t);
    const std::string short_name = short_interpreter_name(t.implementation);
    const std::string version = nodot(t.major, t.minor);
    std::string own_interpreter;
    if (short_name == "cp") {
        own_interpreter = "cp" + version;
        std::vector<std::string> abis = cpython_abis(t);
        // This depends on cpython_abis putting the build's own ABI first; "cp" itself contains no
        // 't'.
        bool threaded = abis.front().find('t') != std::string::npos;
        for (const auto& abi : abis)
            for (const auto& p : platforms) tags.push_back({own_interpreter, abi, p});
        // The stable ABI: "abi3" for builds with the GIL, "abi3t" without.
        const std::string stable = threaded ? "abi3t" : "abi3";
        // The stable ABI starts at 3.2, so older targets get no abi3 tags and the loop below stops
        // at minor 2.
        bool stable_applies = t.major > 3 || (t.major == 3 && t.minor >= 2);
        if (stable_applies)
            for (const auto& p : platforms) tags.push_back({own_interpreter, stable, p});
        for (const auto& p : platforms) tags.push_back({own_interpreter, "none", p});
        if (stable_applies)
            for (int minor = t.minor - 1; minor > 1; --minor)
                for (const auto& p : platforms) tags.push_back({"cp" + nodot(t.major, minor), stable, p});
    } else {
        std::string interpreter = short_name + version;
        std::vector<std::string> abis = generic_abis(t);
        // "none" is removed and then appended again, so it appears exactly once, as the least
        // specific ABI.
        abis.erase(std::remove(abis.begin(), abis.end(), "none"), abis.end());
        abis.push_back("none");
        for (const auto& abi : abis)
            for (const auto& p : platforms) tags.push_back({interpreter, abi, p});
        // Among the other implementations, only PyPy gets an interpreter-specific "-none-any" tag
        // (pp3); for the rest own_interpreter stays empty.
        if (short_name == "pp") own_interpreter = "pp3";
    }
    // Pure Python wheels for this and every older minor version.
    std::vector<std::string> py_versions{"py" + version, "py" + std::to_string(t.major)};
    for (int minor = t.minor - 1; minor >= 0; --minor) py_versions.push_back("py" + nodot(t.major, minor));
    for (const auto& py : py_versions)
        for (const auto& p : platforms) tags.push_back({py, "none", p});
    if (!own_interpreter.empty()) tags.push_back({own_interpreter, "none", "any"});
    for (const auto& py : py_versions) tags.push_back({py, "none", "any"});
    return tags;
}

// A tag's index in `supported` becomes its rank, and lower is better. If two tags print the same
// text, emplace leaves the first entry in place, so the better rank wins.
TagRanking::TagRanking(const std::vector<Tag>& supported) {
    ranks_.reserve(supported.size());
    for (std::size_t i = 0; i < supported.size(); ++i) ranks_.emplace(supported[i].str(), i);
}

std::optional<std::size_t> TagRanking::rank(const Tag& tag) const {
    auto found = ranks_.find(tag.str());
    if (found == ranks_.end()) return std::nullopt;
    return found->second;
}

// Returns the lowest rank among the wheel's tags. It returns nullopt when none of the tags is
// supported, meaning the wheel cannot be installed on the target.
std::optional<std::size_t> TagRanking::best_rank(const WheelName& wheel) const {
    std::optional<std::size_t> best;
    for (const auto& tag : wheel.tags) {
        auto r = rank(tag);
        if (r && (!best || *r < *best)) best = r;
    }
    return best;
}

// Builds a new ranking on every call. To rank many wheels against one target, construct a
// TagRanking once and reuse it.
std::optional<std::size_t> best_tag_rank(const WheelName& wheel, const std::vector<Tag>& supported) {
    return TagRanking(supported).best_rank(wheel);
}

// A malformed requires-python string comes back as an error rather than as false, so callers can
// tell "unparsable" apart from "not satisfied".
Result<bool> check_requires_python(std::string_view requires_python, const Version& python_version) {
    auto set = SpecifierSet::parse(requires_python);
    if (!set) return Result<bool>::failure(set.error());
    // A pre-release interpreter still satisfies ">=3.9".
    return Result<bool>::success(set->contains(python_version, true));
}

// ------------------------------------------------------------ core metadata

Result<CoreMetadata> parse_core_metadata(std::string_view text) {
    // Reads only the header block of the metadata and stops at the first empty line. Field names
    // match case-insensitively and unknown fields are ignored. A repeated Name, Version or
    // Requires-Python keeps its last value, while Requires-Dist and Provides-Extra accumulate.
    CoreMetadata meta;
    std::string field, value;
    bool have_name = false, have_version = false;
    // Flushes the pending field. It runs before each new header and once at the end, so all of a
    // field's continuation lines are gathered before the field is stored.
    auto store = [&] {
        if (field.empty()) return;
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        std::string key = to_lower(field);
        if (key == "name") {
            meta.name = value;
            have_name = true;
        } else if (key == "version") {
            meta.version = value;
            have_version = true;
        } else if (key == "requires-dist") {
            meta.requires_dist.push_back(value);
        } else if (key == "requires-python") {
            meta.requires_python = value;
        } else if (key == "provides-extra") {
            meta.provides_extra.push_back(value);
        }
        field.clear();
        value.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Moves past the end when the last line has no newline, which ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the description follows
        if (line[0] == ' ' || line[0] == '\t') {
            if (field.empty()) return Result<CoreMetadata>::failure("Continuation line before any field");
            // Continuation lines are joined with one space after their leading whitespace is
            // stripped: "Foo: a" followed by "  b" gives "a b".
            value += ' ';
            std::size_t first = line.find_first_not_of(" \t");
            if (first != std::string_view::npos) value += std::string(line.substr(first));
            continue;
        }
        store();
        std::size_t colon = line.find(':');
        // A line with no colon, or with an empty field name, fails the whole parse.
        if (colon == std::string_view::npos || colon == 0)
            return Result<CoreMetadata>::failure("Malformed metadata line: '" + std::string(line) + "'");
        field = std::string(line.substr(0, colon));
        std::size_t first = line.find_first_not_of(" \t", colon + 1);
        value = first == std::string_view::npos ? std::string() : std::string(line.substr(first));
    }
    store();
    if (!have_name || !have_version) return Result<CoreMetadata>::failure("Metadata lacks Name or Version");
    return Result<CoreMetadata>::success(std::move(meta));
}

}  // namespace tarnwick::requirements
