// The Python extension module tarnwick_core: the only file that sees Python.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/tarnwick.h"
#include "platform/platform.h"

namespace py = pybind11;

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

}  // namespace

PYBIND11_MODULE(tarnwick_core, m) {
    m.doc() = "TarnWick - A Project Manager for Data Scientists";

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

    py::class_<TarnWick>(m, "TW_Wrapper")
        .def(py::init<>())
        .def("create_project", &TarnWick::create_project, flushed_first())
        .def("install_packages", &TarnWick::install_packages, flushed_first())
        .def("sync_packages", &TarnWick::sync_packages, flushed_first())
        .def("get_info", &TarnWick::get_info, flushed_first())
        .def("is_installed", &TarnWick::is_installed, flushed_first())
        .def("uninstall_packages", &TarnWick::uninstall_packages, flushed_first())
        .def("get_installed_packages", &TarnWick::get_installed_packages, flushed_first());

    m.attr("TW_Wrapper").attr("Package") = m.attr("Package");

    bind_installer(m);

    platform::set_exit_flush_hook(&flush_python_streams);
}
