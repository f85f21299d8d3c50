// Private test bindings of the index fetching layer: tarnwick_core._fetch.
// Every call releases the interpreter lock while transfers run; Python
// callables given to them take it back only for the moment they are called.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>

#include "index/cache.h"
#include "index/downloads.h"
#include "index/simple_api.h"
#include "index/transfer.h"
#include "index/wheel_metadata.h"

namespace py = pybind11;
using namespace tarnwick::index;

namespace {

// Turns a Fetched result into its value or raises its error text. pybind11 translates the
// std::runtime_error into a Python RuntimeError. The value is moved out, so the Fetched is taken
// by value and left emptied.
template <class T>
T value_or_raise(Fetched<T> result) {
    if (!result.ok()) throw std::runtime_error(result.error);
    return std::move(result.value);
}

// An empty root means the cache location comes from the environment; any other string is used as
// the cache directory itself. refresh is passed unchanged to either constructor.
Cache cache_at(const std::string& root, bool refresh) {
    return root.empty() ? Cache::from_environment(refresh) : Cache(root, refresh);
}

// Optional fields with no value (requires_python, size) become None. The other fields are copied
// as they are, so an empty string stays an empty string rather than becoming None.
py::dict file_to_dict(const DistributionFile& file) {
    py::dict d;
    d["filename"] = file.filename;
    d["url"] = file.url;
    d["sha256"] = file.sha256;
    d["requires_python"] = file.requires_python ? py::object(py::str(*file.requires_python)) : py::none();
    d["yanked"] = file.yanked;
    d["yanked_reason"] = file.yanked_reason;
    d["size"] = file.size ? py::object(py::int_(*file.size)) : py::none();
    d["core_metadata"] = file.core_metadata;
    d["core_metadata_sha256"] = file.core_metadata_sha256;
    d["upload_time"] = file.upload_time;
    return d;
}

// Only filename and url are always read. sha256, core_metadata and core_metadata_sha256 are set
// only when present and otherwise keep DistributionFile's own defaults. Other keys that
// file_to_dict writes, such as size or yanked, are ignored on the way back in.
DistributionFile file_from_dict(const py::dict& d) {
    DistributionFile file;
    file.filename = d["filename"].cast<std::string>();
    file.url = d["url"].cast<std::string>();
    if (d.contains("sha256")) file.sha256 = d["sha256"].cast<std::string>();
    if (d.contains("core_metadata")) file.core_metadata = d["core_metadata"].cast<bool>();
    if (d.contains("core_metadata_sha256")) file.core_metadata_sha256 = d["core_metadata_sha256"].cast<std::string>();
    return file;
}

// Files are converted one by one into a list of dicts in listing order; versions goes through
// pybind11's stl conversion.
py::dict listing_to_dict(const ProjectListing& listing) {
    py::dict d;
    d["name"] = listing.name;
    d["versions"] = listing.versions;
    py::list files;
    for (const auto& file : listing.files) files.append(file_to_dict(file));
    d["files"] = files;
    return d;
}

// The body is wrapped as bytes so binary content reaches Python undecoded. The "bytes" key carries
// bytes_received, which is a count and not the body.
py::dict response_to_dict(const Response& r) {
    py::dict d;
    d["status"] = r.status;
    d["body"] = py::bytes(r.body);
    d["error"] = r.error;
    d["cancelled"] = r.cancelled;
    d["etag"] = r.etag;
    d["content_range"] = r.content_range;
    d["sha256"] = r.sha256;
    d["bytes"] = r.bytes_received;
    return d;
}

// url is required. Every other key is optional and left at Request's default when missing. A
// "range" value is a two-item sequence whose first item may be None, so (None, 4096) gives
// ByteRange{nullopt, 4096} and (100, 50) gives ByteRange{100, 50}.
Request request_from_dict(const py::dict& d) {
    Request request;
    request.url = d["url"].cast<std::string>();
    if (d.contains("headers")) request.headers = d["headers"].cast<std::vector<std::string>>();
    if (d.contains("range")) {
        auto [first, length] = d["range"].cast<std::pair<std::optional<std::uint64_t>, std::uint64_t>>();
        request.range = ByteRange{first, length};
    }
    if (d.contains("if_none_match")) request.if_none_match = d["if_none_match"].cast<std::string>();
    if (d.contains("output_path")) request.output_path = d["output_path"].cast<std::string>();
    if (d.contains("sha256")) request.expected_sha256 = d["sha256"].cast<std::string>();
    return request;
}

// A Python callable polled from the transfer loop without the interpreter
// lock held: the lock is taken only around the call. The object itself is
// shared, never copied, so no reference count changes without the lock.
CancelCheck python_cancel_check(const py::object& callable) {
    // None gives an empty CancelCheck, so the engine receives no callable at all rather than one
    // that returns false.
    if (callable.is_none()) return {};
    auto held = std::make_shared<py::object>(callable);
    return [held] {
        py::gil_scoped_acquire gil;
        return (*held)().cast<bool>();
    };
}

// Every caller in this file passes 0 for stall_seconds; connections is copied straight into
// connections_per_host.
EngineOptions engine_options(long connections, long stall_seconds) {
    EngineOptions options;
    options.connections_per_host = connections;
    options.stall_seconds = stall_seconds;
    return options;
}

}  // namespace

// Each function below reads its C++ inputs from Python objects while holding the interpreter lock.
// It releases the lock only around the cache and engine work, then converts results back to Python
// after the lock is retaken.
void bind_fetch(py::module_& m) {
    py::module_ f = m.def_submodule("_fetch", "Index fetching and the shared cache (internal, for tests)");

    f.def("normalize_project_name", &normalize_project_name);
    f.def("resolve_address", &resolve_address);
    // A parse failure surfaces as RuntimeError carrying the parser's error text.
    f.def("parse_listing", [](const std::string& document, const std::string& page_url) {
        return listing_to_dict(value_or_raise(parse_listing(document, page_url)));
    });

    f.def("fetch_many", [](const std::vector<py::dict>& items, long connections, const py::object& cancel,
                           bool with_totals) {
        // The dicts are read before the lock is released, because reading Python objects needs it.
        std::vector<Request> requests;
        for (const auto& item : items) requests.push_back(request_from_dict(item));
        // check stays in this scope past the unlocked block. The engine's copy of the callable is
        // destroyed without the lock, but this copy keeps the shared py::object alive until the
        // lambda returns with the lock held, so the object's last reference is dropped under the
        // lock.
        CancelCheck check = python_cancel_check(cancel);
        std::vector<Response> responses;
        TransferTotals totals;
        {
            py::gil_scoped_release unlocked;
            EngineOptions options = engine_options(connections, 0);
            options.cancel = check;
            // The engine lives only inside the unlocked block, so its teardown also runs without
            // the lock. totals is copied out before the engine goes away.
            TransferEngine engine(std::move(options));
            responses = engine.fetch_all(std::move(requests));
            totals = engine.totals();
        }
        py::list result;
        for (const auto& response : responses) result.append(response_to_dict(response));
        // The return shape depends on with_totals: either a plain list of response dicts, or a
        // tuple (list, counts) carrying the engine's totals.
        if (!with_totals) return py::object(result);
        py::dict counts;
        counts["transfers"] = totals.transfers;
        counts["bytes_received"] = totals.bytes_received;
        counts["connections_opened"] = totals.connections_opened;
        return py::object(py::make_tuple(result, counts));
    }, py::arg("requests"), py::arg("connections_per_host") = 12, py::arg("cancel") = py::none(),
       py::arg("with_totals") = false);

    f.def("listing", [](const std::string& index_url, const std::string& name, const std::string& cache_dir,
                        bool refresh) {
        // Declared outside the block so the result survives it; value_or_raise and the dict
        // conversion run only after the lock is back.
        Fetched<ProjectListing> listing;
        {
            py::gil_scoped_release unlocked;
            Cache cache = cache_at(cache_dir, refresh);
            TransferEngine engine;
            // get_listing is called directly and its result assigned, unlike listings below, which
            // queues one fetch per name and then runs the engine.
            listing = get_listing(engine, cache, index_url, name);
        }
        return listing_to_dict(value_or_raise(std::move(listing)));
    }, py::arg("index_url"), py::arg("name"), py::arg("cache_dir") = "", py::arg("refresh") = false);

    // Many listings at once on one engine: each a dict, or the error text.
    f.def("listings", [](const std::string& index_url, const std::vector<std::string>& names,
                         const std::string& cache_dir, bool refresh, long connections) {
        // Sized up front so each callback writes into its own slot by index. The returned list is
        // therefore in the order of names, whatever order the transfers finish in.
        std::vector<Fetched<ProjectListing>> listings(names.size());
        {
            py::gil_scoped_release unlocked;
            Cache cache = cache_at(cache_dir, refresh);
            TransferEngine engine(engine_options(connections, 0));
            for (std::size_t i = 0; i < names.size(); ++i)
                fetch_listing(engine, cache, index_url, names[i], [&listings, i](Fetched<ProjectListing> listing) {
                    listings[i] = std::move(listing);
                });
            // run() drives the fetches queued on this one engine; the slots are read only after it
            // returns.
            engine.run();
        }
        py::list result;
        for (const auto& listing : listings)
            result.append(listing.ok() ? py::object(listing_to_dict(listing.value)) : py::object(py::str(listing.error)));
        return result;
    }, py::arg("index_url"), py::arg("names"), py::arg("cache_dir") = "", py::arg("refresh") = false,
       py::arg("connections_per_host") = 12);

    // The metadata of every file given, all submitted at once on one engine.
    f.def("wheel_metadata", [](const std::vector<py::dict>& items, const std::string& cache_dir, bool refresh,
                               long connections) {
        std::vector<DistributionFile> files;
        for (const auto& item : items) files.push_back(file_from_dict(item));
        // One slot per input file, in input order, filled by the callbacks below.
        std::vector<Fetched<std::string>> texts(files.size());
        {
            py::gil_scoped_release unlocked;
            Cache cache = cache_at(cache_dir, refresh);
            TransferEngine engine(engine_options(connections, 0));
            for (std::size_t i = 0; i < files.size(); ++i)
                fetch_wheel_metadata(engine, cache, files[i], [&texts, i](Fetched<std::string> text) {
                    texts[i] = std::move(text);
                });
            engine.run();
        }
        py::list result;
        for (auto& text : texts)
            result.append(text.ok() ? py::tuple(py::make_tuple(py::bytes(text.value), py::none()))
                                    : py::tuple(py::make_tuple(py::none(), text.error)));
        return result;
    }, py::arg("files"), py::arg("cache_dir") = "", py::arg("refresh") = false, py::arg("connections_per_host") = 12);

    f.def("release_dependencies", [](const std::string& index_url, const std::string& name,
                                     const std::string& version, const std::string& cache_dir) {
        Fetched<ReleaseDependencies> release;
        {
            py::gil_scoped_release unlocked;
            // refresh is fixed to false for this call; the Python signature offers no way to set
            // it.
            Cache cache = cache_at(cache_dir, false);
            TransferEngine engine;
            release = get_release_dependencies(engine, cache, index_url, name, version);
        }
        auto value = value_or_raise(std::move(release));
        // The result is a tuple (requires_dist, requires_python) taken from the
        // ReleaseDependencies value.
        return py::make_tuple(value.requires_dist, value.requires_python);
    }, py::arg("index_url"), py::arg("name"), py::arg("version"), py::arg("cache_dir") = "");

    f.def("download_files", [](const std::vector<py::dict>& items, const std::string& cache_dir,
                               const py::object& cancel, long connections) {
        std::vector<FileToFetch> files;
        // url, sha256 and filename are required keys. A size of None is treated like no size at
        // all, and in_memory sets keep_in_memory.
        for (const auto& d : items) {
            FileToFetch file;
            file.url = d["url"].cast<std::string>();
            file.sha256 = d["sha256"].cast<std::string>();
            file.filename = d["filename"].cast<std::string>();
            if (d.contains("size") && !d["size"].is_none()) file.size = d["size"].cast<std::uint64_t>();
            if (d.contains("in_memory")) file.keep_in_memory = d["in_memory"].cast<bool>();
            files.push_back(std::move(file));
        }
        CancelCheck check = python_cancel_check(cancel);
        std::vector<Fetched<DownloadedFile>> paths;
        // These are written by the progress callback while the lock is released. They are plain
        // C++ values, so no Python object is touched there.
        std::uint64_t last_done = 0, last_total = 0;
        std::size_t reports = 0;
        {
            py::gil_scoped_release unlocked;
            Cache cache = cache_at(cache_dir, false);
            TransferEngine engine(engine_options(connections, 0));
            // Each progress report overwrites last_done and last_total, so only the final report
            // survives, while reports counts all of them. For example, three reports ending at
            // (900, 900) give (900, 900, 3).
            paths = download_files(engine, cache, files, [&](std::uint64_t done, std::uint64_t total) {
                last_done = done;
                last_total = total;
                ++reports;
            }, check);
        }
        py::list result;
        // A file kept in memory comes back as its bytes, any other as its path.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Results are matched to inputs by index, so files[i].keep_in_memory decides the shape
            // of the entry for paths[i].
            const Fetched<DownloadedFile>& path = paths[i];
            if (!path.ok())
                result.append(py::make_tuple(py::none(), path.error));
            else if (files[i].keep_in_memory)
                result.append(py::make_tuple(py::bytes(path.value.bytes), py::none()));
            else
                result.append(py::make_tuple(path.value.path, py::none()));
        }
        // The return is (results, (last_done, last_total, reports)); if no report arrived at all,
        // the progress part is (0, 0, 0).
        return py::make_tuple(result, py::make_tuple(last_done, last_total, reports));
    }, py::arg("files"), py::arg("cache_dir") = "", py::arg("cancel") = py::none(),
       py::arg("connections_per_host") = 12);

    // Reports the root of Cache::from_environment with its default arguments, the same source
    // cache_at uses when cache_dir is empty.
    f.def("cache_root", [] { return Cache::from_environment().root(); });
}
