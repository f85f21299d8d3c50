// The requirement language of Python packaging: versions, specifier sets,
// dependency strings, environment markers, wheel file names, compatibility
// tags and core metadata, plus the facts read once from a target interpreter
// that markers and tags are evaluated against.
//
// Everything here is a value. Parsers return a Result that holds either the
// value or a message saying what is wrong with the text; nothing throws on
// bad input, prints, or reads global state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::requirements {

// A parsed value or the reason the text could not be parsed.
template <typename T>
class Result {
public:
    static Result success(T value) { return Result(std::move(value), {}); }
    static Result failure(std::string message) { return Result(std::nullopt, std::move(message)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    const T& operator*() const { return *value_; }
    const std::string& error() const { return error_; }

private:
    Result(std::optional<T> value, std::string error)
        : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::string error_;
};

// A project name as the index compares it: lower case, every run of
// '-', '_' and '.' turned into one '-'.
std::string normalize_name(std::string_view name);
// Whether `name` is a valid project name (letters and digits at both ends,
// '-', '_' and '.' inside).
bool is_valid_name(std::string_view name);

// ---------------------------------------------------------------- versions

struct PreRelease {
    enum class Kind { Alpha, Beta, Candidate } kind;
    std::uint64_t number;
};

// One dot-separated part of a local version label ("ubuntu.1" has two).
struct LocalSegment {
    bool numeric;
    std::uint64_t number;  // when numeric
    std::string text;      // lower case, when not numeric
};

class Version {
public:
    // Accepts the forms the standard allows and normalises them: any case,
    // a leading 'v', '-', '_' or '.' separators, spelled-out pre-release
    // names ("alpha", "c", "pre", "preview"), implicit numbers ("1.0a"),
    // "rev"/"r" and "-1" post releases, and surrounding white space.
    // Numbers beyond 64 bits are refused.
    static Result<Version> parse(std::string_view text);

    std::uint64_t epoch() const { return epoch_; }
    const std::vector<std::uint64_t>& release() const { return release_; }
    const std::optional<PreRelease>& pre() const { return pre_; }
    const std::optional<std::uint64_t>& post() const { return post_; }
    const std::optional<std::uint64_t>& dev() const { return dev_; }
    const std::vector<LocalSegment>& local() const { return local_; }

    bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
    bool is_postrelease() const { return post_.has_value(); }
    bool is_devrelease() const { return dev_.has_value(); }
    bool has_local() const { return !local_.empty(); }

    // The release with its epoch only ("1!2.0rc1.post3" gives "1!2.0").
    Version base_version() const;
    // Everything but the local label.
    Version public_version() const;
    // The normalised text ("1.0.0-ALPHA.1" gives "1.0.0a1").
    std::string str() const;
    std::string local_str() const;

    // The total order of the standard: epoch, release (trailing zeros do not
    // count), dev < pre < final < post, then local labels.
    int compare(const Version& other) const;
    bool operator==(const Version& o) const { return compare(o) == 0; }
    bool operator!=(const Version& o) const { return compare(o) != 0; }
    bool operator<(const Version& o) const { return compare(o) < 0; }
    bool operator<=(const Version& o) const { return compare(o) <= 0; }
    bool operator>(const Version& o) const { return compare(o) > 0; }
    bool operator>=(const Version& o) const { return compare(o) >= 0; }

private:
    friend struct VersionParser;
    std::uint64_t epoch_ = 0;
    std::vector<std::uint64_t> release_;
    std::optional<PreRelease> pre_;
    std::optional<std::uint64_t> post_;
    std::optional<std::uint64_t> dev_;
    std::vector<LocalSegment> local_;
};

// --------------------------------------------------------------- specifiers

enum class Operator { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Compatible, Arbitrary };

class Specifier {
public:
    // One clause such as ">=1.26", "==1.2.*", "~=2.2" or "===foo".
    static Result<Specifier> parse(std::string_view text);

    Operator op() const { return op_; }
    // The version as written after the operator (without ".*").
    const std::string& version_text() const { return version_text_; }
    bool wildcard() const { return wildcard_; }

    // Whether this clause on its own lets pre-releases in: it names one
    // (">=2.0b1", "==1.0.dev0").
    bool names_prerelease() const;
    // The version rule alone, without any pre-release policy.
    bool matches(const Version& version) const;
    // The version rule, and pre-releases refused when `prereleases` is
    // false. Unset lets a lone pre-release through: with a single version
    // there is no final release to prefer.
    bool contains(const Version& version, std::optional<bool> prereleases = std::nullopt) const;
    std::string str() const;

private:
    Operator op_ = Operator::Equal;
    std::string version_text_;
    bool wildcard_ = false;
    std::optional<Version> version_;  // unset only for "==="
};

class SpecifierSet {
public:
    // Comma-separated clauses; empty text is the set that allows everything.
    static Result<SpecifierSet> parse(std::string_view text);

    const std::vector<Specifier>& specifiers() const { return specifiers_; }
    bool empty() const { return specifiers_.empty(); }
    // Whether any clause names a pre-release (which lets pre-releases in).
    bool names_prerelease() const;

    // Every clause matches, and pre-releases are refused when `prereleases`
    // is false (unset: see Specifier::contains).
    bool contains(const Version& version, std::optional<bool> prereleases = std::nullopt) const;
    // The indexes of the candidates the set allows, in their given order.
    // With `prereleases` unset, pre-releases are kept only when a clause
    // names one or when no final release matches at all.
    std::vector<std::size_t> filter(const std::vector<Version>& candidates,
                                    std::optional<bool> prereleases = std::nullopt) const;
    // The clauses sorted by their text, joined with ','.
    std::string str() const;

private:
    std::vector<Specifier> specifiers_;
};

// ------------------------------------------------------------------ markers

// The values an environment marker can name, as a target interpreter reports
// them.
struct MarkerEnvironment {
    std::string implementation_name;
    std::string implementation_version;
    std::string os_name;
    std::string platform_machine;
    std::string platform_release;
    std::string platform_system;
    std::string platform_version;
    std::string python_full_version;
    std::string platform_python_implementation;
    std::string python_version;
    std::string sys_platform;

    // The value of a marker variable by its name, or nullptr for "extra" and
    // unknown names.
    const std::string* lookup(std::string_view variable) const;
};

struct MarkerNode;

class Marker {
public:
    // "python_version < '3.12' and (sys_platform == 'linux' or extra == 'gpu')"
    // Quoted values are taken as written; one holding a backslash, a line
    // break or a NUL is refused instead of being read with escape rules.
    static Result<Marker> parse(std::string_view text);

    // `extra` is the optional feature being asked for ("" when none). An
    // error names a comparison the standard leaves undefined ("~=" on a
    // string that is not a version) or a variable the environment lacks.
    Result<bool> evaluate(const MarkerEnvironment& environment, std::string_view extra = "") const;
    // The same with a set of requested features: `extra == "x"` holds when
    // "x" is among them, `extra != "x"` when it is not; an empty set acts
    // as "".
    Result<bool> evaluate_any(const MarkerEnvironment& environment,
                              const std::vector<std::string>& extras) const;
    // Whether the marker names the "extra" variable at all.
    bool mentions_extra() const;
    // The normalised text: double quotes, single spaces, parentheses only
    // around groups of two or more.
    std::string str() const;

private:
    friend struct Requirement;
    explicit Marker(std::shared_ptr<const MarkerNode> root) : root_(std::move(root)) {}
    // Immutable once parsed, so copies share it.
    std::shared_ptr<const MarkerNode> root_;
};

// ------------------------------------------------------------- requirements

// A dependency as declared: "name[extra1,extra2] (>=1.0,<2) ; marker" or
// "name[extras] @ url ; marker".
struct Requirement {
    std::string name;             // as written
    std::string normalized_name;  // see normalize_name
    std::vector<std::string> extras;  // as written, sorted, without repeats
    SpecifierSet specifier;
    std::string url;              // set for "name @ url", else empty
    std::optional<Marker> marker;

    static Result<Requirement> parse(std::string_view text);
    // The normalised text: name, extras, specifiers or " @ url", "; marker".
    std::string str() const;
    // Whether this dependency applies on the environment when the optional
    // features `extras` of the depending package are asked for (a marker
    // that cannot be evaluated is an error).
    Result<bool> applies(const MarkerEnvironment& environment, const std::vector<std::string>& extras = {}) const;
};

// ------------------------------------------------------- target interpreter

// The interpreter's install scheme, where an installer puts each part of a
// wheel.
struct InstallPaths {
    std::string purelib, platlib, scripts, data, include;
};

// Everything read once from the interpreter that packages are installed for.
struct TargetInterpreter {
    MarkerEnvironment markers;
    std::string implementation;  // sys.implementation.name, e.g. "cpython"
    int major = 0, minor = 0;     // sys.version_info
    std::string soabi;            // sysconfig SOABI, e.g. "cpython-311-x86_64-linux-gnu"
    std::string abiflags;         // sys.abiflags, e.g. "" or "t" or "d"
    bool gil_disabled = false;    // Py_GIL_DISABLED
    bool debug = false;           // Py_DEBUG
    std::string platform;         // sysconfig.get_platform(), e.g. "linux-x86_64"
    bool is_32bit = false;        // sys.maxsize fits in 32 bits
    std::optional<std::pair<int, int>> glibc;  // os.confstr('CS_GNU_LIBC_VERSION')
    std::optional<std::pair<int, int>> musl;   // version of the musl loader, if any
    std::string executable;       // sys.executable
    std::string prefix;           // sys.prefix
    InstallPaths paths;
};

// The program the target interpreter runs to describe itself; its single line
// of output is a JSON object that target_from_json reads.
const std::string& probe_script();
Result<TargetInterpreter> target_from_json(std::string_view json_text);
// Runs `python_executable -I -c <probe_script>` (argument vector, no shell)
// and returns what it printed, for target_from_json (or a cache of it).
Result<std::string> describe_interpreter(const std::string& python_executable);
// The same, read.
Result<TargetInterpreter> probe_interpreter(const std::string& python_executable);

// Whether a file's Requires-Python allows the interpreter version, taken as
// "major.minor.micro" (python_full_version). A specifier that does not parse
// is an error.
Result<bool> check_requires_python(std::string_view requires_python, const Version& python_version);

// ------------------------------------------------------------ wheels, tags

struct Tag {
    std::string interpreter, abi, platform;
    std::string str() const { return interpreter + "-" + abi + "-" + platform; }
    bool operator==(const Tag& o) const {
        return interpreter == o.interpreter && abi == o.abi && platform == o.platform;
    }
};

// A tag text such as "cp311-abi3-manylinux_2_17_x86_64.manylinux2014_x86_64"
// expanded into every triple its compressed sets stand for.
std::vector<Tag> parse_tag_set(std::string_view text);

struct BuildTag {
    std::uint64_t number;
    std::string suffix;
};

struct WheelName {
    std::string name;  // normalised
    Version version;
    std::optional<BuildTag> build;
    std::vector<Tag> tags;  // expanded, lower case

    // "{name}-{version}(-{build})?-{python}-{abi}-{platform}.whl"
    static Result<WheelName> parse(std::string_view filename);
};

// The tags the target can install, best first, in the order pip uses:
// the interpreter's own ABI, abi3 for older minor versions, "none", then
// the generic "py" tags, each over the platform tags from the most specific
// (newest manylinux) to the oldest, and finally "any".
std::vector<Tag> supported_tags(const TargetInterpreter& target);

// A lookup from tag to its position in a supported list, built once and used
// for every file of every release.
class TagRanking {
public:
    explicit TagRanking(const std::vector<Tag>& supported);
    // The best (lowest) rank among the wheel's tags, or nothing when the
    // target supports none of them.
    std::optional<std::size_t> best_rank(const WheelName& wheel) const;
    std::optional<std::size_t> rank(const Tag& tag) const;

private:
    std::unordered_map<std::string, std::size_t> ranks_;
};

std::optional<std::size_t> best_tag_rank(const WheelName& wheel, const std::vector<Tag>& supported);

// ------------------------------------------------------------ core metadata

// The fields of a METADATA (or PKG-INFO) text that resolving needs.
struct CoreMetadata {
    std::string name;
    std::string version;
    std::vector<std::string> requires_dist;
    std::optional<std::string> requires_python;
    std::vector<std::string> provides_extra;
};

// Reads the header block (RFC 822 style, with continuation lines) and stops
// at the first empty line, where the description begins.
Result<CoreMetadata> parse_core_metadata(std::string_view text);

}  // namespace tarnwick::requirements
