// The facts read once from a target interpreter: marker values, the inputs
// of tag computation and its install scheme.

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "requirements/requirements.h"

namespace tarnwick::requirements {

namespace {

// Runs on any Python 3 and prints one JSON object. It runs for every new
// environment, so it imports only what start-up has loaded already (os, sys)
// and sysconfig: json, platform and re would triple its time. Modules that
// only some interpreters need (platform off CPython or POSIX, subprocess and
// re on musl) are imported where they are needed. musl has no confstr entry:
// its version is what the program interpreter (the ELF PT_INTERP of
// sys.executable) prints when run without arguments.
const char* const kProbeScript = R"PY(
import os, sys, sysconfig
def elf_interpreter(path):
    import struct
    with open(path, 'rb') as f:
        head = f.read(64)
        if head[:4] != b'\x7fELF':
            return None
        wide, order = head[4] == 2, '<' if head[5] == 1 else '>'
        if wide:
            phoff, = struct.unpack(order + 'Q', head[32:40])
            phentsize, phnum = struct.unpack(order + 'HH', head[54:58])
        else:
            phoff, = struct.unpack(order + 'I', head[28:32])
            phentsize, phnum = struct.unpack(order + 'HH', head[42:46])
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            entry = f.read(phentsize)
            if struct.unpack(order + 'I', entry[:4])[0] != 3:
                continue
            if wide:
                offset, = struct.unpack(order + 'Q', entry[8:16])
                size, = struct.unpack(order + 'Q', entry[32:40])
            else:
                offset, = struct.unpack(order + 'I', entry[4:8])
                size, = struct.unpack(order + 'I', entry[16:20])
            f.seek(offset)
            return f.read(size).rstrip(b'\0').decode()
    return None
def musl_version():
    try:
        loader = elf_interpreter(sys.executable)
        if not loader or 'musl' not in loader:
            return None
        import re, subprocess
        text = subprocess.run([loader], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode('utf-8', 'replace')
    except (OSError, ValueError, ImportError):
        return None
    found = re.search(r'^Version (\d+)\.(\d+)', text, re.M)
    return [int(found.group(1)), int(found.group(2))] if found else None
def glibc_version():
    try:
        words = (os.confstr('CS_GNU_LIBC_VERSION') or '').split()
        if len(words) == 2 and words[0] == 'glibc':
            numbers = words[1].split('.')
            return [int(numbers[0]), int(numbers[1])]
    except (AttributeError, OSError, ValueError, IndexError):
        pass
    return None
def debug_build():
    flag = sysconfig.get_config_var('Py_DEBUG')
    if flag is not None:
        return bool(flag)
    import importlib.machinery
    return hasattr(sys, 'gettotalrefcount') or '_d.pyd' in importlib.machinery.EXTENSION_SUFFIXES
def platform_facts():
    # What the platform module reports, read as it reads it on POSIX
    # CPython: os.uname(), and the version that leads sys.version.
    if os.name == 'posix' and sys.implementation.name == 'cpython' and hasattr(os, 'uname'):
        name = os.uname()
        return name.sysname, name.release, name.version, name.machine, sys.version.split()[0], 'CPython'
    import platform
    return (platform.system(), platform.release(), platform.version(), platform.machine(),
            platform.python_version(), platform.python_implementation())
def as_json(value):
    if value is None:
        return 'null'
    if value is True or value is False:
        return 'true' if value else 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, dict):
        return '{' + ', '.join(as_json(str(k)) + ': ' + as_json(v) for k, v in value.items()) + '}'
    if isinstance(value, (list, tuple)):
        return '[' + ', '.join(as_json(v) for v in value) + ']'
    text = []
    for c in str(value):
        code = ord(c)
        if c == '"' or c == '\\':
            text.append('\\' + c)
        elif 0x20 <= code < 0x7f:
            text.append(c)
        elif code > 0xffff:
            code -= 0x10000
            text.append('\\u%04x\\u%04x' % (0xd800 + (code >> 10), 0xdc00 + (code & 0x3ff)))
        else:
            text.append('\\u%04x' % code)
    return '"' + ''.join(text) + '"'
info = sys.implementation.version
implementation_version = '%d.%d.%d' % info[:3]
if info.releaselevel != 'final':
    implementation_version += info.releaselevel[0] + str(info.serial)
system, release, version, machine, full_version, python_implementation = platform_facts()
if full_version.endswith('+'):
    full_version += 'local'
paths = sysconfig.get_paths()
print(as_json({
    'markers': {
        'implementation_name': sys.implementation.name,
        'implementation_version': implementation_version,
        'os_name': os.name,
        'platform_machine': machine,
        'platform_release': release,
        'platform_system': system,
        'platform_version': version,
        'python_full_version': full_version,
        'platform_python_implementation': python_implementation,
        'python_version': '.'.join(full_version.split('.')[:2]),
        'sys_platform': sys.platform,
    },
    'implementation': sys.implementation.name,
    'version': list(sys.version_info[:2]),
    'soabi': sysconfig.get_config_var('SOABI') or '',
    'abiflags': getattr(sys, 'abiflags', ''),
    'gil_disabled': bool(sysconfig.get_config_var('Py_GIL_DISABLED')),
    'debug': debug_build(),
    'platform': sysconfig.get_platform(),
    'is_32bit': sys.maxsize <= 2 ** 32,
    'glibc': glibc_version(),
    'musl': musl_version(),
    'executable': sys.executable,
    'prefix': sys.prefix,
    'paths': {key: paths.get(key, '') for key in ('purelib', 'platlib', 'scripts', 'data', 'include')},
}))
)PY";

// Turns the probe's "glibc" or "musl" entry into a pair. The probe writes null when it found no
// such library, which gives nullopt here. Any array that is not exactly two long also gives
// nullopt. An element that is not a number makes get<int> throw a nlohmann::json exception, which
// target_from_json catches. For example, [2, 35] becomes {2, 35}.
std::optional<std::pair<int, int>> version_pair(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    return std::pair<int, int>{value[0].get<int>(), value[1].get<int>()};
}

}  // namespace

// The string is built from the raw literal on the first call only. C++ makes that start-up safe
// across threads, and later calls return the same object by reference.
const std::string& probe_script() {
    static const std::string script = kProbeScript;
    return script;
}

// Every key must be present with the right JSON type. A missing key makes at() throw, a wrong type
// makes get<> throw, and malformed text makes parse throw. All three derive from
// nlohmann::json::exception, which the catch below turns into a failure, so a partly filled
// TargetInterpreter never escapes. Keys the code does not ask for are ignored.
Result<TargetInterpreter> target_from_json(std::string_view json_text) {
    try {
        // The newline that print() adds is white space, which the parser skips. Any other text
        // after the object, such as a stray line on standard output, is a parse error.
        auto doc = nlohmann::json::parse(json_text);
        TargetInterpreter t;
        const auto& m = doc.at("markers");
        // A reference into t, so the assignments below fill t.markers in place.
        MarkerEnvironment& e = t.markers;
        e.implementation_name = m.at("implementation_name").get<std::string>();
        e.implementation_version = m.at("implementation_version").get<std::string>();
        e.os_name = m.at("os_name").get<std::string>();
        e.platform_machine = m.at("platform_machine").get<std::string>();
        e.platform_release = m.at("platform_release").get<std::string>();
        e.platform_system = m.at("platform_system").get<std::string>();
        e.platform_version = m.at("platform_version").get<std::string>();
        e.python_full_version = m.at("python_full_version").get<std::string>();
        e.platform_python_implementation = m.at("platform_python_implementation").get<std::string>();
        e.python_version = m.at("python_version").get<std::string>();
        e.sys_platform = m.at("sys_platform").get<std::string>();
        t.implementation = doc.at("implementation").get<std::string>();
        // "version" is the probe's list of sys.version_info[:2]. at(0) and at(1) throw if the
        // array is too short, or if the value is not an array at all. Elements past the second are
        // ignored.
        t.major = doc.at("version").at(0).get<int>();
        t.minor = doc.at("version").at(1).get<int>();
        t.soabi = doc.at("soabi").get<std::string>();
        t.abiflags = doc.at("abiflags").get<std::string>();
        // These flags must be JSON booleans. The probe writes true or false through as_json, and a
        // number here would throw.
        t.gil_disabled = doc.at("gil_disabled").get<bool>();
        t.debug = doc.at("debug").get<bool>();
        t.platform = doc.at("platform").get<std::string>();
        t.is_32bit = doc.at("is_32bit").get<bool>();
        // Unlike the other fields, null is accepted for these two entries, but the key itself must
        // still be present.
        t.glibc = version_pair(doc.at("glibc"));
        t.musl = version_pair(doc.at("musl"));
        t.executable = doc.at("executable").get<std::string>();
        t.prefix = doc.at("prefix").get<std::string>();
        const auto& p = doc.at("paths");
        // The braces fill InstallPaths in member order: purelib, platlib, scripts, data, include.
        // The probe writes '' for any key that sysconfig.get_paths() lacks, so any of these
        // strings may be empty.
        t.paths = {p.at("purelib").get<std::string>(), p.at("platlib").get<std::string>(),
                   p.at("scripts").get<std::string>(), p.at("data").get<std::string>(),
                   p.at("include").get<std::string>()};
        return Result<TargetInterpreter>::success(std::move(t));
    } catch (const nlohmann::json::exception& error) {
        // The library's own message follows the prefix, so the caller sees which key or character
        // was wrong.
        return Result<TargetInterpreter>::failure(std::string("Unreadable interpreter description: ") + error.what());
    }
}

// Runs the probe and returns its standard output without parsing it. A cached copy can then be fed
// to target_from_json later without starting the interpreter again.
Result<std::string> describe_interpreter(const std::string& python_executable) {
    // -I: the target's own settings, not the caller's PYTHONPATH or user site.
    auto run = platform::run_capture({python_executable, "-I", "-c", probe_script()});
    // The process never ran, for example because the path does not exist. run.error holds the
    // reason.
    if (!run.started) return Result<std::string>::failure("Could not run " + run.error);
    // Any exception the probe does not catch ends the interpreter with a nonzero status, such as
    // 1. Whatever it printed is then discarded, and only the executable and the status are
    // reported.
    if (run.status != 0)
        return Result<std::string>::failure(python_executable + " exited with status " +
                                            std::to_string(run.status) + " while describing itself");
    // The output is passed on as printed, including its trailing newline. It is not checked here,
    // so bad JSON only fails later in target_from_json.
    return Result<std::string>::success(std::move(run.out));
}

// describe_interpreter followed by target_from_json, with no cache in between.
Result<TargetInterpreter> probe_interpreter(const std::string& python_executable) {
    auto described = describe_interpreter(python_executable);
    // A failed run passes its message on unchanged. A run that succeeded can still fail while its
    // output is parsed.
    if (!described) return Result<TargetInterpreter>::failure(described.error());
    return target_from_json(described.value());
}

}  // namespace tarnwick::requirements
