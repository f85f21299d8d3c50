// Internal bindings of the index client for tests and benchmarks: the quick
// pass over a metadata document, called on the caller's bytes without a copy,
// and the same fields read from a full parse by the JSON library to hold it to.

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "index/fast_scan.h"

namespace py = pybind11;

namespace {

// The kept value as JSON text when the document has it, else None.
py::object kept_text(bool present, const nlohmann::json& value) {
    if (!present) return py::none();
    return py::str(value.dump());
}

py::dict fields_dict(const tarnwick::index::MetadataFields& fields) {
    py::dict found;
    found["is_object"] = fields.is_object;
    found["has_info"] = fields.has_info;
    found["info_is_object"] = fields.info_is_object;
    found["info_version"] = kept_text(fields.info_has_version, fields.info_version);
    found["requires_dist"] = kept_text(fields.info_has_requires_dist, fields.requires_dist);
    found["version"] = kept_text(fields.has_version, fields.version);
    return found;
}

// The fields the quick pass found, or None when it found the document invalid.
py::object scan_metadata(const py::bytes& data) {
    std::string_view text(data);
    tarnwick::index::MetadataFields fields;
    if (!tarnwick::index::fast_scan_metadata(text, fields)) return py::none();
    return fields_dict(fields);
}

// The same fields taken from the library's full parse of the document; its
// error text is raised as ValueError.
py::dict reference_fields(const py::bytes& data) {
    std::string_view text(data);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        // The text quotes the document's bytes, which need not be UTF-8.
        std::string_view what(error.what());
        py::object message = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace"));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    tarnwick::index::MetadataFields fields;
    fields.is_object = document.is_object();
    if (fields.is_object && document.contains("version")) {
        fields.has_version = true;
        fields.version = document["version"];
    }
    if (fields.is_object && document.contains("info")) {
        fields.has_info = true;
        const nlohmann::json& info = document["info"];
        fields.info_is_object = info.is_object();
        if (fields.info_is_object && info.contains("version")) {
            fields.info_has_version = true;
            fields.info_version = info["version"];
        }
        if (fields.info_is_object && info.contains("requires_dist")) {
            fields.info_has_requires_dist = true;
            fields.requires_dist = info["requires_dist"];
        }
    }
    return fields_dict(fields);
}

}  // namespace

// The internal module is registered in sys.modules as "<module>._index" but
// not set as an attribute of the module, whose public surface stays exactly
// as it was; `from tarnwick_core import _index` finds it there.
void bind_index(py::module_& m) {
    std::string name = py::cast<std::string>(m.attr("__name__")) + "._index";
    auto internal = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
    if (!internal) throw py::error_already_set();
    internal.doc() = "Internal: the metadata quick pass.";
    py::module_::import("sys").attr("modules")[py::str(name)] = internal;
    internal.def("scan_metadata", &scan_metadata, py::arg("document"),
                 "The fields the quick pass reads from a metadata document, as a dict of presence "
                 "flags and kept values in JSON text (None when absent), or None when the document "
                 "is invalid.");
    internal.def("reference_fields", &reference_fields, py::arg("document"),
                 "The same fields from a full parse by the JSON library; raises ValueError with "
                 "the library's error text when the document is invalid.");
}
