// The private _installer submodule: the wheel installer's functions for the
// tests and the benchmark, with errors raised as RuntimeError. Each call
// releases the interpreter lock while it works, so threads install in
// parallel.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "installer/installer.h"

namespace py = pybind11;
namespace inst = tarnwick::installer;

namespace {

// Unwraps an installer Result. A failure raises std::runtime_error, which reaches Python as
// RuntimeError; on success the held value is moved out of result.value.
template <class T>
T value_or_raise(inst::Result<T> result) {
    if (!result.ok()) throw std::runtime_error(result.error);
    return std::move(*result.value);
}

py::dict unpacked_dict(const inst::UnpackedWheel& unpacked) {
    py::dict d;
    d["root"] = unpacked.root;
    d["sha256"] = unpacked.sha256;
    d["name"] = unpacked.name;
    d["version"] = unpacked.version;
    return d;
}

// For calls that return only a Status: success returns nothing, and failure raises RuntimeError
// with the status's error text.
void raise_on_error(const inst::Status& status) {
    if (!status.ok()) throw std::runtime_error(status.error);
}

// Missing keys become empty strings, so a dict holding only purelib yields a Scheme with the other
// five paths empty. Keys other than the six read here are ignored.
inst::Scheme scheme_from(const py::dict& paths) {
    inst::Scheme scheme;
    auto field = [&](const char* key) {
        return paths.contains(key) ? paths[key].cast<std::string>() : std::string();
    };
    scheme.purelib = field("purelib");
    scheme.platlib = field("platlib");
    scheme.scripts = field("scripts");
    scheme.headers = field("headers");
    scheme.data = field("data");
    scheme.interpreter = field("interpreter");
    return scheme;
}

// Each file entry becomes a (path, hash, size) tuple, kept in the order dist.files holds them.
py::dict distribution_dict(const inst::InstalledDistribution& dist) {
    py::list files;
    for (const inst::RecordEntry& entry : dist.files)
        files.append(py::make_tuple(entry.path, entry.hash, entry.size));
    py::dict d;
    d["name"] = dist.name;
    d["normalized_name"] = dist.normalized_name;
    d["version"] = dist.version;
    d["dist_info"] = dist.dist_info;
    d["installer"] = dist.installer;
    d["files"] = files;
    return d;
}

// Only the two exact spellings are accepted. Anything else throws std::invalid_argument, which
// pybind11 turns into ValueError. In install_wheel this happens before the lock is released or any
// wheel work starts.
inst::LinkMode link_mode_from(const std::string& text) {
    if (text == "hardlink_or_copy") return inst::LinkMode::hardlink_or_copy;
    if (text == "copy") return inst::LinkMode::copy;
    throw std::invalid_argument("link_mode must be 'hardlink_or_copy' or 'copy'");
}

}  // namespace

void bind_installer(py::module_& m) {
    py::module_ sub = m.def_submodule("_installer", "Wheel installer internals (tests, benchmarks)");

    // The lock is released for the whole lambda. The result is a plain C++ value, converted to
    // Python only after the guard has retaken the lock on return.
    sub.def("file_sha256", [](const std::string& file) {
        py::gil_scoped_release unlocked;
        return value_or_raise(inst::file_sha256(file));
    });

    sub.def("verify_sha256", [](const std::string& file, const std::string& expected) {
        py::gil_scoped_release unlocked;
        raise_on_error(inst::verify_sha256(file, expected));
    });

    sub.def("unpack_wheel_to_cache",
            [](const std::string& wheel, const std::string& cache_root, const std::string& expected) {
                inst::UnpackedWheel unpacked;
                {
                    py::gil_scoped_release unlocked;
                    unpacked = value_or_raise(inst::unpack_wheel_to_cache(wheel, cache_root, expected));
                }
                return unpacked_dict(unpacked);
            },
            py::arg("wheel"), py::arg("cache_root"), py::arg("expected_sha256") = "");

    // A wheel held in memory whose bytes the caller checked against `sha256`
    // (as the installer does as a download arrives).
    sub.def("unpack_wheel_bytes_to_cache",
            [](const py::bytes& data, const std::string& label, const std::string& cache_root,
               const std::string& sha256) {
                // The bytes are copied into a std::string while the lock is still held, because
                // the py::bytes buffer must not be read once the lock is released.
                std::string bytes = data;
                inst::UnpackedWheel unpacked;
                {
                    py::gil_scoped_release unlocked;
                    unpacked = value_or_raise(inst::unpack_wheel_bytes_to_cache(bytes, label, cache_root, sha256));
                }
                return unpacked_dict(unpacked);
            },
            py::arg("data"), py::arg("label"), py::arg("cache_root"), py::arg("sha256"));

    sub.def("install_wheel",
            [](const std::string& wheel, const py::dict& scheme_paths, const std::string& cache_root,
               const std::string& link_mode, const std::string& direct_url_json,
               const std::string& expected_sha256) {
                // The scheme and options are built from Python objects before the release, so a
                // bad link_mode or a non-string path fails before install_wheel is called.
                inst::Scheme scheme = scheme_from(scheme_paths);
                inst::InstallOptions options;
                options.cache_root = cache_root;
                options.link_mode = link_mode_from(link_mode);
                options.direct_url_json = direct_url_json;
                options.expected_sha256 = expected_sha256;
                inst::InstalledDistribution dist;
                {
                    py::gil_scoped_release unlocked;
                    dist = value_or_raise(inst::install_wheel(wheel, scheme, options));
                }
                return distribution_dict(dist);
            },
            py::arg("wheel"), py::arg("scheme"), py::arg("cache_root") = "",
            py::arg("link_mode") = "hardlink_or_copy", py::arg("direct_url_json") = "",
            py::arg("expected_sha256") = "");

    // The found distributions are converted to dicts only after the lock is retaken, one dict per
    // distribution in the order list_installed returns them.
    sub.def("list_installed", [](const std::string& site_packages) {
        std::vector<inst::InstalledDistribution> found;
        {
            py::gil_scoped_release unlocked;
            found = value_or_raise(inst::list_installed(site_packages));
        }
        py::list result;
        for (const auto& dist : found) result.append(distribution_dict(dist));
        return result;
    });

    // Removes the distribution called `name` from `site_packages`.
    sub.def("uninstall", [](const std::string& site_packages, const std::string& name,
                            const py::dict& scheme_paths) {
        // The scheme is converted while the lock is held. Everything after this runs unlocked,
        // including the throw; the guard retakes the lock as the exception leaves the lambda.
        inst::Scheme scheme = scheme_from(scheme_paths);
        py::gil_scoped_release unlocked;
        // Only the first distribution find_installed returns is uninstalled, and the function
        // returns right after it. An empty result falls through to the not-installed error, which
        // reaches Python as RuntimeError.
        for (const auto& dist : value_or_raise(inst::find_installed(site_packages, name))) {
            raise_on_error(inst::uninstall(dist, scheme));
            return;
        }
        throw std::runtime_error(name + " is not installed in " + site_packages);
    });
}
