// The Python extension module tarnwick_core: the only file that sees Python.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/tarnwick.h"
#include "platform/platform.h"

namespace py = pybind11;

namespace {

// Paths that end the process skip Python's own shutdown, so whatever the host
// script printed must be pushed out of Python's buffers first.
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
        .def("create_project", &TarnWick::create_project)
        .def("install_packages", &TarnWick::install_packages)
        .def("sync_packages", &TarnWick::sync_packages)
        .def("get_info", &TarnWick::get_info)
        .def("is_installed", &TarnWick::is_installed)
        .def("uninstall_packages", &TarnWick::uninstall_packages)
        .def("get_installed_packages", &TarnWick::get_installed_packages);

    m.attr("TW_Wrapper").attr("Package") = m.attr("Package");

    platform::set_exit_flush_hook(&flush_python_streams);
}
