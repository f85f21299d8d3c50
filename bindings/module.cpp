// The Python extension module tarnwick_core: the only file that sees Python.

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/environment_workflows.h"
#include "core/manager.h"
#include "scaffold/scaffold.h"

namespace py = pybind11;
using tarnwick::core::Manager;
using tarnwick::lockfile::Package;

void bind_requirements(py::module_& m);

void bind_resolver(py::module_& m);

void bind_fetch(py::module_& m);

void bind_index(py::module_& m);

void bind_installer(py::module_& m);

namespace {

// The module writes straight to the process's standard output and error,
// past Python's buffers. Flushing those buffers before every call keeps what
// the host script printed ahead of the module's lines, and paths that end the
// process skip Python's own shutdown, so they flush them once more.
void flush_python_streams() {
    py::gil_scoped_acquire gil;
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object file = py::module_::import("sys").attr(stream);
            if (!file.is_none()) file.attr("flush")();
        } catch (const py::error_already_set&) {
            // A closed or replaced stream cannot be flushed; ending goes on.
        }
    }
}

struct PythonStreamsFlushed {
    PythonStreamsFlushed() { flush_python_streams(); }
};

using flushed_first = py::call_guard<PythonStreamsFlushed>;

// The console reporter with what the Python host adds: its own buffers are
// flushed before the process is ended, and Ctrl-C is noticed by running
// Python's signal handlers, whose KeyboardInterrupt stays set while the
// operation unwinds.
class PythonReporter : public tarnwick::core::Reporter {
public:
    void before_exit() override { flush_python_streams(); }
    bool interrupt_pending() override { return PyErr_CheckSignals() != 0; }
};

// The lock and install workflows run without the interpreter lock: other
// Python threads go on meanwhile, and the workflows notice Ctrl-C through a
// signal watch of their own, since Python's handlers cannot run then.
bool lock_project(const std::string& project, const std::string& python, bool upgrade, bool refresh, bool quiet) {
    flush_python_streams();
    py::gil_scoped_release released;
    tarnwick::core::Reporter reporter;
    tarnwick::core::LockRequest request{project, python, upgrade, refresh, quiet};
    return tarnwick::core::lock_project(request, reporter).ok;
}

bool install_project(const std::string& project, const std::string& venv, bool use_cache, bool upgrade,
                     bool refresh, bool quiet) {
    flush_python_streams();
    py::gil_scoped_release released;
    tarnwick::core::Reporter reporter;
    tarnwick::core::InstallRequest request{project, venv, use_cache, upgrade, refresh, quiet};
    return tarnwick::core::install_project(request, reporter).ok;
}

std::unique_ptr<Manager> new_manager() { return std::make_unique<Manager>(std::make_unique<PythonReporter>()); }

}  // namespace

PYBIND11_MODULE(tarnwick_core, m) {
    m.doc() = "TarnWick - A Project Manager for Data Scientists";
    m.attr("__version__") = TARNWICK_VERSION;

    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const tarnwick::core::Interrupted&) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
    bind_index(m);

    py::class_<Package>(m, "Package")
        .def(py::init<>())
        .def_readwrite("name", &Package::name)
        .def_readwrite("version", &Package::version)
        .def_readwrite("source", &Package::source)
        .def_readwrite("installDate", &Package::installDate)
        .def_readwrite("dependencies", &Package::dependencies)
        .def("__repr__", [](const Package& package) {
            std::string text = "<Package " + package.name + " " + package.version + ">";
            return py::str(text);
        });

    py::class_<Manager>(m, "TW_Wrapper")
        .def(py::init(&new_manager))
        .def("create_project", &Manager::create_project, flushed_first())
        .def("install_packages", &Manager::install_packages, flushed_first())
        .def("sync_packages", &Manager::sync_packages, flushed_first())
        .def("get_info", &Manager::get_info, flushed_first())
        .def("is_installed", &Manager::is_installed, flushed_first())
        .def("uninstall_packages", &Manager::uninstall_packages, flushed_first())
        .def("get_installed_packages", &Manager::get_installed_packages, flushed_first());

    m.attr("TW_Wrapper").attr("Package") = m.attr("Package");
    bind_fetch(m);

    // What the tarnwick command needs beyond the manager's own methods.
    py::module_ cli = m.def_submodule("_cli", "Operations of the tarnwick command");
    cli.def(
        "create_project_from_template",
        [](const std::string& name, const std::string& template_name) {
            new_manager()->create_project_from_template(name, template_name);
        },
        py::arg("name"), py::arg("template"), flushed_first());
    cli.def(
        "find_package", [](const std::string& name) { return new_manager()->find_package(name); },
        py::arg("name"), flushed_first());
    py::dict templates;
    for (const tarnwick::scaffold::TemplateSet& set : tarnwick::scaffold::template_sets())
        templates[py::str(set.name)] = set.packages;
    cli.attr("TEMPLATES") = templates;
    cli.def(
        "add_requirements",
        [](const std::string& project, const std::vector<std::string>& requirements) -> py::object {
            flush_python_streams();
            tarnwick::core::Reporter reporter;
            tarnwick::core::RequirementAddition addition =
                tarnwick::core::add_requirements(project, requirements, reporter);
            if (!addition.ok) return py::none();
            return py::cast(addition.names);
        },
        py::arg("project"), py::arg("requirements"));
    cli.def("is_requirement_beyond_name", &tarnwick::core::is_requirement_beyond_name, py::arg("word"));

    m.def("lock", &lock_project, py::arg("project") = ".", py::kw_only(), py::arg("python") = "",
          py::arg("upgrade") = false, py::arg("refresh") = false, py::arg("quiet") = false,
          "Resolves the project's requirements for the target interpreter into pylock.toml.");
    m.def("install", &install_project, py::arg("project") = ".", py::kw_only(), py::arg("venv") = "",
          py::arg("use_cache") = true, py::arg("upgrade") = false, py::arg("refresh") = false,
          py::arg("quiet") = false,
          "Makes the project's virtual environment match pylock.toml, locking first when it is out of date.");

    bind_requirements(m);
    bind_resolver(m);
    bind_installer(m);
}
