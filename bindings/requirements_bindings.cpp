// tarnwick_core.requirements: the requirement language for tests and power
// users. Parse failures raise ValueError with the parser's message.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "requirements/requirements.h"

namespace py = pybind11;
namespace rq = tarnwick::requirements;

namespace {

// Unwraps a requirements Result. A falsy result raises ValueError with its error text; otherwise
// the value is moved out of the rvalue result.
template <typename T>
T unwrap(rq::Result<T> result) {
    if (!result) throw py::value_error(result.error());
    return std::move(result).value();
}

// Accepts either a Version object, copied out by cast, or a string parsed as a version. So
// contains("1.0") and contains(Version("1.0")) take the same path, and an unparsable string raises
// ValueError.
rq::Version version_of(const py::object& value) {
    if (py::isinstance<rq::Version>(value)) return value.cast<rq::Version>();
    return unwrap(rq::Version::parse(value.cast<std::string>()));
}

// Reads the eleven marker keys. Each lookup is dereferenced without a null check, so every name in
// this list must be one that MarkerEnvironment::lookup answers.
py::dict marker_dict(const rq::MarkerEnvironment& e) {
    py::dict d;
    for (const char* key : {"implementation_name", "implementation_version", "os_name", "platform_machine",
                            "platform_release", "platform_system", "platform_version", "python_full_version",
                            "platform_python_implementation", "python_version", "sys_platform"})
        d[key] = *e.lookup(key);
    return d;
}

// All eleven keys must be present, otherwise KeyError names the first one missing; extra keys in
// the dict are ignored. Each value is written through the pointer lookup returns, with its const
// cast away.
rq::MarkerEnvironment environment_of(const py::dict& d) {
    rq::MarkerEnvironment e;
    for (const char* key : {"implementation_name", "implementation_version", "os_name", "platform_machine",
                            "platform_release", "platform_system", "platform_version", "python_full_version",
                            "platform_python_implementation", "python_version", "sys_platform"}) {
        if (!d.contains(key)) throw py::key_error(std::string("marker environment lacks '") + key + "'");
        *const_cast<std::string*>(e.lookup(key)) = d[key].cast<std::string>();
    }
    return e;
}

// A single string becomes a one-item list, and the empty string becomes an empty list, so
// extras="" means no extras. Any other object must convert to a list of strings.
std::vector<std::string> extras_of(const py::object& extra) {
    if (py::isinstance<py::str>(extra)) {
        std::string one = extra.cast<std::string>();
        return one.empty() ? std::vector<std::string>{} : std::vector<std::string>{one};
    }
    return extra.cast<std::vector<std::string>>();
}

// Maps an absent number to None and a present one to a Python int.
py::object optional_number(const std::optional<std::uint64_t>& n) {
    return n ? py::object(py::int_(*n)) : py::object(py::none());
}

// Renders each tag with str(), keeping the input order.
std::vector<std::string> tag_texts(const std::vector<rq::Tag>& tags) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& t : tags) out.push_back(t.str());
    return out;
}

}  // namespace

void bind_requirements(py::module_& parent) {
    // def_submodule attaches the module as an attribute of the parent. The sys.modules entry lets
    // a plain import of the dotted name find it as well.
    py::module_ m = parent.def_submodule("requirements", "Versions, specifiers, markers, dependency strings and wheel tags");
    // Importable as a module of its own: `import tarnwick_core.requirements`.
    py::module_::import("sys").attr("modules")["tarnwick_core.requirements"] = m;

    m.def("normalize_name", &rq::normalize_name, py::arg("name"));

    // Construction parses the text and raises ValueError when it is invalid. The properties read
    // the parsed parts, so release comes back as a tuple of ints.
    py::class_<rq::Version>(m, "Version")
        .def(py::init([](const std::string& text) { return unwrap(rq::Version::parse(text)); }), py::arg("version"))
        .def_property_readonly("epoch", &rq::Version::epoch)
        .def_property_readonly("release", [](const rq::Version& v) { return py::tuple(py::cast(v.release())); })
        .def_property_readonly("pre", [](const rq::Version& v) -> py::object {
            // The kind's integer value indexes names, so the enum's values 0, 1 and 2 must stand
            // for a, b and rc in that order; for example, kind 2 with number 1 gives ("rc", 1).
            if (!v.pre()) return py::none();
            static const char* names[] = {"a", "b", "rc"};
            return py::make_tuple(names[static_cast<int>(v.pre()->kind)], v.pre()->number);
        })
        .def_property_readonly("post", [](const rq::Version& v) { return optional_number(v.post()); })
        .def_property_readonly("dev", [](const rq::Version& v) { return optional_number(v.dev()); })
        .def_property_readonly("local", [](const rq::Version& v) -> py::object {
            return v.has_local() ? py::object(py::str(v.local_str())) : py::object(py::none());
        })
        .def_property_readonly("is_prerelease", &rq::Version::is_prerelease)
        .def_property_readonly("is_postrelease", &rq::Version::is_postrelease)
        .def_property_readonly("is_devrelease", &rq::Version::is_devrelease)
        .def_property_readonly("base_version", [](const rq::Version& v) { return v.base_version().str(); })
        .def_property_readonly("public", [](const rq::Version& v) { return v.public_version().str(); })
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def(py::self < py::self)
        .def(py::self <= py::self)
        .def(py::self > py::self)
        .def(py::self >= py::self)
        // Equal versions hash alike: trailing zeros of the release do not count.
        .def("__hash__", [](const rq::Version& v) {
            // Trailing zeros are stripped but at least one component is kept: (1, 0, 0) and (1,)
            // both hash as (1,), and (0, 0) becomes (0,).
            std::vector<std::uint64_t> release = v.release();
            while (release.size() > 1 && release.back() == 0) release.pop_back();
            // pre is hashed by its kind's integer, not by the letter the pre property shows. The
            // local part enters as local_str() whether or not has_local is true.
            py::object pre = v.pre() ? py::object(py::make_tuple(static_cast<int>(v.pre()->kind), v.pre()->number))
                                     : py::object(py::none());
            return py::hash(py::make_tuple(v.epoch(), py::tuple(py::cast(release)), pre, optional_number(v.post()),
                                           optional_number(v.dev()), v.local_str()));
        })
        .def("__str__", &rq::Version::str)
        .def("__repr__", [](const rq::Version& v) { return "<Version('" + v.str() + "')>"; });

    // The default argument is the empty string, which is handed to SpecifierSet::parse like any
    // other text.
    py::class_<rq::SpecifierSet>(m, "SpecifierSet")
        .def(py::init([](const std::string& text) { return unwrap(rq::SpecifierSet::parse(text)); }),
             py::arg("specifiers") = "")
        .def("contains",
             [](const rq::SpecifierSet& s, const py::object& v, std::optional<bool> pre) {
                 // prereleases=None arrives as an empty optional, which leaves the choice to
                 // SpecifierSet::contains; True or False is passed through as given.
                 return s.contains(version_of(v), pre);
             },
             py::arg("version"), py::arg("prereleases") = py::none())
        .def("__contains__", [](const rq::SpecifierSet& s, const py::object& v) { return s.contains(version_of(v)); })
        .def("filter",
             [](const rq::SpecifierSet& s, const std::vector<std::string>& items, std::optional<bool> pre) {
                 // Every item is parsed before filtering starts, so a single invalid version
                 // raises ValueError and nothing is returned.
                 std::vector<rq::Version> versions;
                 for (const auto& item : items) versions.push_back(unwrap(rq::Version::parse(item)));
                 std::vector<std::string> out;
                 // filter yields indices into versions, and the caller's strings at those indices
                 // are returned, so "1.0.0" comes back spelled as it was given.
                 for (std::size_t i : s.filter(versions, pre)) out.push_back(items[i]);
                 return out;
             },
             py::arg("versions"), py::arg("prereleases") = py::none())
        .def_property_readonly("prereleases", &rq::SpecifierSet::names_prerelease)
        .def_property_readonly("specifiers", [](const rq::SpecifierSet& s) {
            std::vector<std::string> out;
            for (const auto& specifier : s.specifiers()) out.push_back(specifier.str());
            return out;
        })
        .def("__len__", [](const rq::SpecifierSet& s) { return s.specifiers().size(); })
        .def("__str__", &rq::SpecifierSet::str)
        .def("__repr__", [](const rq::SpecifierSet& s) { return "<SpecifierSet('" + s.str() + "')>"; });

    py::class_<rq::Marker>(m, "Marker")
        .def(py::init([](const std::string& text) { return unwrap(rq::Marker::parse(text)); }), py::arg("marker"))
        .def("evaluate",
             [](const rq::Marker& marker, const py::dict& environment, const py::object& extra) {
                 auto env = environment_of(environment);
                 // A string extra, including the default "", is handed to evaluate as one extra.
                 // Any other object goes through extras_of to evaluate_any, so extras_of's string
                 // branch is never reached from here.
                 if (py::isinstance<py::str>(extra)) return unwrap(marker.evaluate(env, extra.cast<std::string>()));
                 return unwrap(marker.evaluate_any(env, extras_of(extra)));
             },
             py::arg("environment"), py::arg("extra") = "")
        .def("__str__", &rq::Marker::str)
        .def("__repr__", [](const rq::Marker& marker) { return "<Marker('" + marker.str() + "')>"; });

    // Construction parses the text and raises ValueError on invalid input. specifier is exposed as
    // a SpecifierSet object, so its contains and filter methods work on it directly.
    py::class_<rq::Requirement>(m, "Requirement")
        .def(py::init([](const std::string& text) { return unwrap(rq::Requirement::parse(text)); }),
             py::arg("requirement"))
        .def_readonly("name", &rq::Requirement::name)
        .def_readonly("normalized_name", &rq::Requirement::normalized_name)
        .def_property_readonly("extras", [](const rq::Requirement& r) { return r.extras; })
        .def_readonly("specifier", &rq::Requirement::specifier)
        .def_property_readonly("url", [](const rq::Requirement& r) -> py::object {
            // An empty url string is reported as None, so from Python a requirement without a URL
            // and one with an empty URL look the same.
            return r.url.empty() ? py::object(py::none()) : py::object(py::str(r.url));
        })
        .def_property_readonly("marker", [](const rq::Requirement& r) -> py::object {
            // The marker comes back as a Marker object cast from the stored value, or None when
            // the requirement has none.
            return r.marker ? py::cast(*r.marker) : py::object(py::none());
        })
        .def("applies",
             [](const rq::Requirement& r, const py::dict& environment, const py::object& extras) {
                 // extras accepts a string or a list through extras_of and defaults to an empty
                 // list. Both the environment and the extras conversion can raise before applies
                 // runs.
                 return unwrap(r.applies(environment_of(environment), extras_of(extras)));
             },
             py::arg("environment"), py::arg("extras") = py::list())
        .def("__str__", &rq::Requirement::str)
        .def("__repr__", [](const rq::Requirement& r) { return "<Requirement('" + r.str() + "')>"; });

    py::class_<rq::WheelName>(m, "WheelName")
        .def(py::init([](const std::string& filename) { return unwrap(rq::WheelName::parse(filename)); }),
             py::arg("filename"))
        .def_readonly("name", &rq::WheelName::name)
        .def_property_readonly("version", [](const rq::WheelName& w) { return w.version; })
        .def_property_readonly("build", [](const rq::WheelName& w) -> py::object {
            // A wheel name without a build part gives an empty tuple; otherwise the result is
            // (number, suffix).
            if (!w.build) return py::tuple();
            return py::make_tuple(w.build->number, w.build->suffix);
        })
        .def_property_readonly("tags", [](const rq::WheelName& w) { return tag_texts(w.tags); });

    // No constructor is bound, so Python gets instances from functions such as probe_interpreter
    // and target_from_json. Every field is exposed read-only.
    py::class_<rq::TargetInterpreter>(m, "TargetInterpreter")
        .def_property_readonly("markers", [](const rq::TargetInterpreter& t) { return marker_dict(t.markers); })
        .def_readonly("implementation", &rq::TargetInterpreter::implementation)
        .def_property_readonly("version", [](const rq::TargetInterpreter& t) { return py::make_tuple(t.major, t.minor); })
        .def_readonly("soabi", &rq::TargetInterpreter::soabi)
        .def_readonly("abiflags", &rq::TargetInterpreter::abiflags)
        .def_readonly("gil_disabled", &rq::TargetInterpreter::gil_disabled)
        .def_readonly("debug", &rq::TargetInterpreter::debug)
        .def_readonly("platform", &rq::TargetInterpreter::platform)
        .def_readonly("is_32bit", &rq::TargetInterpreter::is_32bit)
        .def_readonly("glibc", &rq::TargetInterpreter::glibc)
        .def_readonly("musl", &rq::TargetInterpreter::musl)
        .def_readonly("executable", &rq::TargetInterpreter::executable)
        .def_readonly("prefix", &rq::TargetInterpreter::prefix)
        .def_property_readonly("paths", [](const rq::TargetInterpreter& t) {
            py::dict d;
            d["purelib"] = t.paths.purelib;
            d["platlib"] = t.paths.platlib;
            d["scripts"] = t.paths.scripts;
            d["data"] = t.paths.data;
            d["include"] = t.paths.include;
            return d;
        })
        .def("supported_tags", [](const rq::TargetInterpreter& t) { return tag_texts(rq::supported_tags(t)); });

    m.def("probe_interpreter",
          [](const std::string& executable) {
              // The result starts as a failure so it can be declared outside the unlocked block
              // and assigned inside it. Probing runs without the lock, and unwrap runs only after
              // the lock is retaken.
              rq::Result<rq::TargetInterpreter> result = rq::Result<rq::TargetInterpreter>::failure("");
              {
                  py::gil_scoped_release released;
                  result = rq::probe_interpreter(executable);
              }
              return unwrap(std::move(result));
          },
          py::arg("executable"));
    // Builds a TargetInterpreter from JSON text without running any interpreter; a parse failure
    // raises ValueError.
    m.def("target_from_json", [](const std::string& text) { return unwrap(rq::target_from_json(text)); },
          py::arg("text"));
    m.def("parse_tag_set", [](const std::string& text) { return tag_texts(rq::parse_tag_set(text)); },
          py::arg("tag"));
    m.def("best_tag_rank",
          [](const std::string& filename, const std::vector<std::string>& supported) -> std::optional<std::size_t> {
              // The filename must parse as a wheel name, else ValueError is raised before any tag
              // is read.
              rq::WheelName wheel = unwrap(rq::WheelName::parse(filename));
              std::vector<rq::Tag> tags;
              for (const auto& text : supported) {
                  auto parsed = rq::parse_tag_set(text);
                  // Each supported entry must parse to exactly one tag; zero tags or several raise
                  // ValueError naming the text. The tags keep the given order, and an empty
                  // optional rank reaches Python as None.
                  if (parsed.size() != 1) throw py::value_error("not a single tag: '" + text + "'");
                  tags.push_back(parsed[0]);
              }
              return rq::best_tag_rank(wheel, tags);
          },
          py::arg("filename"), py::arg("supported"));
    m.def("check_requires_python",
          [](const std::string& requires_python, const py::object& version) {
              // python_version may be a Version or a string, converted through version_of.
              return unwrap(rq::check_requires_python(requires_python, version_of(version)));
          },
          py::arg("requires_python"), py::arg("python_version"));
    // For the benchmark: parse and evaluate many packages' requires_dist
    // lists in one call, so the figure is the parser's and not the binding's.
    py::module_ batch = m.def_submodule("_batch", "Internal: bulk parsing for the benchmark");
    batch.def("evaluate_requires_dist",
              [](const std::vector<std::vector<std::string>>& lists, const py::dict& environment,
                 const std::vector<std::string>& extras) {
                  // The environment is converted while the lock is held; all parsing and
                  // evaluation then run without it.
                  rq::MarkerEnvironment env = environment_of(environment);
                  std::size_t parsed = 0, applicable = 0, invalid = 0;
                  {
                      py::gil_scoped_release released;
                      for (const auto& list : lists) {
                          for (const auto& text : list) {
                              // A text that fails to parse counts as invalid and is skipped, so
                              // this loop never raises on bad input.
                              auto requirement = rq::Requirement::parse(text);
                              if (!requirement) {
                                  ++invalid;
                                  continue;
                              }
                              ++parsed;
                              auto applies = requirement->applies(env, extras);
                              // A parsed requirement whose evaluation returns an error counts in
                              // parsed but not in applicable. For example, 10 texts with 2
                              // unparsable and 5 true give parsed 8, applicable 5, invalid 2.
                              if (applies.ok() && *applies) ++applicable;
                          }
                      }
                  }
                  py::dict counts;
                  counts["parsed"] = parsed;
                  counts["applicable"] = applicable;
                  counts["invalid"] = invalid;
                  return counts;
              },
              py::arg("lists"), py::arg("environment"), py::arg("extras"));

    // Metadata text that fails to parse raises ValueError; otherwise the five fields come back in
    // a dict, each converted by pybind11's type casters.
    m.def("parse_core_metadata", [](const std::string& text) {
        rq::CoreMetadata meta = unwrap(rq::parse_core_metadata(text));
        py::dict d;
        d["name"] = meta.name;
        d["version"] = meta.version;
        d["requires_dist"] = meta.requires_dist;
        d["requires_python"] = meta.requires_python;
        d["provides_extra"] = meta.provides_extra;
        return d;
    }, py::arg("text"));
}
