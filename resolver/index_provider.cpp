/*
 * Answers a resolver's questions from a package index: which releases a package has, and what each
 * release needs. Listings and metadata are requested through the caller's transfer engine and
 * stored in State's maps. project and metadata_of run the engine until the wanted entry settles,
 * so other fetches keep moving while the resolver waits on one. Candidates are referred to by
 * their position in a project's sorted list, and metadata is keyed by that position, so a list
 * must not change once built. Keys with extras share their project's list and pin the plain
 * project; releases turns a finished solution into locked releases from this state.
 */
#include "resolver/index_provider.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "index/wheel_metadata.h"

namespace tarnwick::resolver {

namespace req = tarnwick::requirements;

namespace {

// The interpreter itself takes part in a resolution as the package "python"
// with one candidate, the target's version, so that a release whose
// Requires-Python excludes the target shows in explanations like any other
// clash.
constexpr const char* python_package = "python";

// Compared by value in start_project_document to tell a version mismatch from other failures, so
// the text must stay identical in both places.
constexpr const char* describes_other_release = "the project's document describes another release";

// An entry moves from idle to fetching to ready or failed; the start_ functions act only on idle
// entries, so each listing or metadata document is requested at most once.
enum class Status { idle, fetching, ready, failed };

// One release of a project, assembled from every listed file that shares its version text.
struct Candidate {
    req::Version version;
    std::string text;
    std::vector<index::DistributionFile> wheels;  // every usable wheel of the release
    std::optional<std::size_t> best_wheel;       // the one the target would install
    // Lower is better: build_candidates replaces the best wheel only when a strictly smaller rank
    // turns up, and a wheel the target cannot use has no rank at all.
    std::optional<std::size_t> best_rank;
    // A .tar.gz file replaces an earlier sdist; a .zip file is kept only when no sdist was seen
    // before it.
    std::optional<index::DistributionFile> sdist;
    // Every file of the release is yanked: chosen only where a requirement
    // pins this exact version.
    bool yanked = false;
};

// One project's listing state; candidates are newest first, except that a preferred locked version
// may be moved to the front.
struct Project {
    Status status = Status::idle;
    std::string error;
    std::vector<Candidate> candidates;
    std::vector<req::Version> versions;  // the candidates' versions, same order
    // Set only when the project has no usable candidate; the resolver receives it so it can say
    // why nothing could be chosen.
    std::string empty_reason;
    bool speculate = false;  // fetch the first candidate's metadata once listed
};

// Dependency data for one candidate, keyed in State by project name and candidate position.
struct Metadata {
    Status status = Status::idle;
    std::string error;
    std::vector<req::Requirement> requires_dist;
    std::string requires_python;
    // An sdist-only release the index describes nowhere: locked as if it
    // needed nothing.
    bool dependencies_unknown = false;
};

struct PackageKey {
    std::string name;
    std::vector<std::string> extras;
};

// For example, "pandas[excel,sql]" gives name "pandas" and extras "excel" and "sql". The last
// character is dropped as the closing bracket, and empty pieces such as the one in "a[,x]" are
// skipped.
PackageKey split_key(const std::string& key) {
    PackageKey parsed;
    std::size_t open = key.find('[');
    if (open == std::string::npos) {
        parsed.name = key;
        return parsed;
    }
    parsed.name = key.substr(0, open);
    std::string inner = key.substr(open + 1, key.size() - open - 2);
    std::size_t start = 0;
    // The <= bound reads the piece after the last comma; an empty inner text ends after one pass
    // with no extras.
    while (start <= inner.size()) {
        std::size_t comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        if (comma > start) parsed.extras.push_back(inner.substr(start, comma - start));
        start = comma + 1;
    }
    return parsed;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The version in an sdist's file name "{name}-{version}.tar.gz": the project
// name may itself hold '-', so the split is the one whose prefix names the
// project.
std::optional<req::Version> sdist_version(const std::string& filename, const std::string& project) {
    // For example, "my-pkg-1.0.tar.gz" with project "my-pkg": the dash after "my" yields a prefix
    // that does not match, the next dash yields "my-pkg", and "1.0" is parsed as the version.
    std::string stem;
    for (const char* extension : {".tar.gz", ".zip"})
        if (ends_with(filename, extension)) stem = filename.substr(0, filename.size() - std::string(extension).size());
    // A file with neither extension gives no version, so only wheels and these sdists become
    // candidates.
    if (stem.empty()) return std::nullopt;
    for (std::size_t dash = stem.find('-'); dash != std::string::npos; dash = stem.find('-', dash + 1)) {
        if (req::normalize_name(stem.substr(0, dash)) != project) continue;
        auto version = req::Version::parse(stem.substr(dash + 1));
        // A matching prefix whose remainder does not parse is not final; later dashes are still
        // tried.
        if (version) return version.value();
    }
    return std::nullopt;
}

// "numpy>=1.26,<3", "pandas[excel]": the requirement as an explanation
// names it, without its marker.
std::string requirement_text(const req::Requirement& requirement) {
    // Extras keep the requirement's own order here, unlike package_key, which sorts them.
    std::string text = requirement.normalized_name;
    if (!requirement.extras.empty()) {
        text += "[";
        for (std::size_t i = 0; i < requirement.extras.size(); ++i)
            text += (i ? "," : "") + requirement.extras[i];
        text += "]";
    }
    return text + requirement.specifier.str();
}

// A JSON interface document's `info`: the release it describes, its
// requires_dist and requires_python. Empty when the document is malformed.
struct DescribedRelease {
    std::string version;
    index::ReleaseDependencies dependencies;
};

std::optional<DescribedRelease> read_described_release(const std::string& body) {
    // Parsing without exceptions yields a discarded value on bad input, which fails the object
    // check just below.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    auto info = document.find("info");
    if (info == document.end() || !info->is_object()) return std::nullopt;
    DescribedRelease release;
    // Each field is optional: a missing or wrongly typed field stays empty instead of rejecting
    // the document.
    if (auto version = info->find("version"); version != info->end() && version->is_string())
        release.version = version->get<std::string>();
    if (auto requires_dist = info->find("requires_dist"); requires_dist != info->end() && requires_dist->is_array())
        for (const auto& item : *requires_dist)
            if (item.is_string()) release.dependencies.requires_dist.push_back(item.get<std::string>());
    // An empty Requires-Python string is left unset, so it restricts nothing later.
    if (auto requires_python = info->find("requires_python");
        requires_python != info->end() && requires_python->is_string() && !requires_python->get<std::string>().empty())
        release.dependencies.requires_python = requires_python->get<std::string>();
    return release;
}

// "==1.2" or "===1.2": the one version a yanked release may still be
// chosen for.
bool pins_exact_version(const req::SpecifierSet& specifier) {
    // Any single clause is enough: ">=1,==1.2" pins, while a wildcard such as "==1.*" does not.
    for (const req::Specifier& clause : specifier.specifiers())
        if (clause.op() == req::Operator::Arbitrary || (clause.op() == req::Operator::Equal && !clause.wildcard()))
            return true;
    return false;
}

// Whether a requirement applies on the target; a marker that cannot be
// evaluated (a comparison the standard leaves undefined) counts as false.
bool applies(const req::Requirement& requirement, const req::MarkerEnvironment& environment,
             const std::vector<std::string>& extras) {
    auto result = requirement.applies(environment, extras);
    return result.ok() && result.value();
}

}  // namespace

// Extras are normalized, sorted and deduplicated through the set, so one set of extras written in
// any order or with repeats maps to one key; without extras the key is the bare name.
std::string package_key(const std::string& normalized_name, const std::vector<std::string>& extras) {
    if (extras.empty()) return normalized_name;
    std::set<std::string> sorted;
    for (const std::string& extra : extras) sorted.insert(req::normalize_name(extra));
    std::string key = normalized_name + "[";
    bool first = true;
    for (const std::string& extra : sorted) {
        key += (first ? "" : ",") + extra;
        first = false;
    }
    return key + "]";
}

// Everything the provider learns during one resolution; completion callbacks capture this and
// write into its maps.
struct IndexProvider::State {
    index::TransferEngine& engine;
    const index::Cache& cache;
    const req::TargetInterpreter& target;
    IndexProviderOptions options;
    req::TagRanking ranking;
    req::Version python_version;
    std::map<std::string, Project> projects;
    std::map<std::pair<std::string, std::size_t>, Metadata> metadata;
    // Caches each Requires-Python text's verdict, since many files and releases repeat the same
    // text.
    std::unordered_map<std::string, bool> python_fits;  // by Requires-Python text
    // Projects whose pre-releases the project itself asks for (a requirement
    // naming one): every requirement on them then lets pre-releases in, or a
    // dependency's plain requirement would rule out what the user chose.
    std::set<std::string> prereleases_asked;
    // Likewise projects the project pins to one version: a yanked release
    // so pinned is allowed for every requirement on it.
    std::set<std::string> yanked_pinned;
    ProviderCounters counters;
    // Completions may still arrive after the provider is gone (the engine is
    // the caller's); they check this first.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // python_version falls back to "0" when the target's full version text does not parse.
    State(index::TransferEngine& engine_, const index::Cache& cache_, const req::TargetInterpreter& target_,
          IndexProviderOptions options_)
        : engine(engine_),
          cache(cache_),
          target(target_),
          options(std::move(options_)),
          ranking(req::supported_tags(target_)),
          python_version(req::Version::parse(target_.markers.python_full_version).ok()
                             ? req::Version::parse(target_.markers.python_full_version).value()
                             : req::Version::parse("0").value()) {}

    // An absent or empty Requires-Python always fits; otherwise the verdict is computed once per
    // distinct text and then served from python_fits.
    bool fits_python(const std::optional<std::string>& requires_python) {
        if (!requires_python || requires_python->empty()) return true;
        auto found = python_fits.find(*requires_python);
        if (found != python_fits.end()) return found->second;
        auto check = req::check_requires_python(*requires_python, python_version);
        // A Requires-Python that does not parse restricts nothing, as
        // installers treat it.
        bool fits = !check.ok() || check.value();
        python_fits.emplace(*requires_python, fits);
        return fits;
    }

    void notify() {
        if (options.on_fetch) options.on_fetch(counters);
    }

    // ------------------------------------------------------------ listings

    void start_listing(const std::string& name) {
        // projects[name] creates the entry when absent; only an idle entry starts a fetch, so
        // repeated calls are harmless.
        Project& project = projects[name];
        if (project.status != Status::idle) return;
        project.status = Status::fetching;
        // Only a weak reference is captured, so a late completion finds it expired once the
        // provider, and with it alive, has been destroyed.
        std::weak_ptr<bool> alive_flag = alive;
        index::fetch_listing(engine, cache, options.index_url, name,
                             [this, alive_flag, name](index::Fetched<index::ProjectListing> listing) {
                                 if (alive_flag.expired()) return;
                                 on_listing(name, std::move(listing));
                             });
    }

    // Counts every completed listing, successful or not, and reports progress through notify on
    // each path.
    void on_listing(const std::string& name, index::Fetched<index::ProjectListing> listing) {
        Project& project = projects[name];
        ++counters.listings;
        if (!listing.ok()) {
            // A missing project is ready with no candidates rather than failed, so the resolver
            // can explain the absence like any other clash instead of aborting.
            if (listing.error.rfind("No project named ", 0) == 0) {
                project.status = Status::ready;
                project.empty_reason = name + " was not found on the package index";
            } else {
                project.status = Status::failed;
                project.error = "Failed to fetch the listing of " + name + ": " + listing.error;
            }
            notify();
            return;
        }
        build_candidates(name, project, listing.value);
        project.status = Status::ready;
        notify();
        // prefetch may have marked the project before its listing arrived; the first candidate is
        // the one the resolver tries first, so its metadata is requested now.
        if (project.speculate && !project.candidates.empty()) start_metadata(name, 0);
    }

    void build_candidates(const std::string& name, Project& project, const index::ProjectListing& listing) {
        // Yanked files make releases of their own, used only when the
        // release has no other file.
        std::map<std::string, Candidate> kept, yanked;
        // Counts files that fit the interpreter and are not yanked; it separates "nothing for this
        // Python" from "files exist but none installs here" when no candidate remains.
        std::size_t files_seen = 0;
        for (const index::DistributionFile& file : listing.files) {
            // Files whose Requires-Python excludes the target are dropped before any release is
            // formed.
            if (!fits_python(file.requires_python)) continue;
            files_seen += file.yanked ? 0 : 1;
            std::map<std::string, Candidate>& releases = file.yanked ? yanked : kept;
            if (ends_with(file.filename, ".whl")) {
                auto wheel = req::WheelName::parse(file.filename);
                // A wheel whose name does not parse or names another project is ignored.
                if (!wheel || wheel->name != name) continue;
                Candidate& release = releases[wheel->version.str()];
                release.version = wheel->version;
                release.wheels.push_back(file);
                auto rank = ranking.best_rank(wheel.value());
                // A wheel the target cannot use is still kept in wheels for the lock but never
                // becomes best_wheel.
                if (rank && (!release.best_rank || *rank < *release.best_rank)) {
                    release.best_rank = rank;
                    release.best_wheel = release.wheels.size() - 1;
                }
            } else if (auto version = sdist_version(file.filename, name)) {
                Candidate& release = releases[version->str()];
                release.version = *version;
                if (!release.sdist || ends_with(file.filename, ".tar.gz")) release.sdist = file;
            }
        }
        // A yanked release is used only when no release of the same version text has an
        // installable file; it then replaces that entry and is marked yanked.
        for (auto& [text, release] : yanked) {
            auto existing = kept.find(text);
            if (existing != kept.end() && (existing->second.best_wheel || existing->second.sdist)) continue;
            release.yanked = true;
            kept[text] = std::move(release);
        }
        for (auto& [text, release] : kept) {
            // A release with no wheel for this target and no sdist cannot be installed, so it is
            // not offered.
            if (!release.best_wheel && !release.sdist) continue;
            release.text = text;
            project.candidates.push_back(std::move(release));
        }
        std::sort(project.candidates.begin(), project.candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
        // Must run before versions is filled so that versions matches candidates position for
        // position.
        prefer_locked_version(name, project);
        for (const Candidate& candidate : project.candidates) project.versions.push_back(candidate.version);
        if (project.candidates.empty()) {
            project.empty_reason =
                files_seen == 0 ? "no version of " + name + " was found on the index for Python " +
                                      target.markers.python_full_version
                                : "no version of " + name + " has a file for this interpreter (Python " +
                                      target.markers.python_full_version + " on " + target.platform + ")";
        }
    }

    void prefer_locked_version(const std::string& name, Project& project) {
        // With upgrade set the newest-first order stands; otherwise a preferred version that
        // parses and is listed moves to the front.
        if (options.upgrade) return;
        auto preferred = options.preferred.find(name);
        if (preferred == options.preferred.end()) return;
        auto wanted = req::Version::parse(preferred->second);
        if (!wanted) return;
        auto found = std::find_if(project.candidates.begin(), project.candidates.end(),
                                  [&](const Candidate& c) { return c.version == wanted.value(); });
        // Rotating moves only the found release: [3.0, 2.0, 1.0] with 2.0 preferred becomes [2.0,
        // 3.0, 1.0], keeping the rest in their order.
        if (found != project.candidates.end()) std::rotate(project.candidates.begin(), found, found + 1);
    }

    // Waits for a listing while every other transfer moves on too.
    Result<Project*> project(const std::string& name) {
        start_listing(name);
        Project& project = projects[name];
        while (project.status == Status::fetching && engine.active() > 0) engine.run_once(50);
        // Cancellation is checked after the loop, so it wins even over a listing that has already
        // arrived.
        if (engine.cancel_requested()) return Error{"cancelled"};
        if (project.status == Status::fetching) return Error{"The listing of " + name + " was not fetched"};
        if (project.status == Status::failed) return Error{project.error};
        return &project;
    }

    // ------------------------------------------------------------ metadata

    void start_metadata(const std::string& name, std::size_t index) {
        // The caller must ensure the listing is ready and index is in range, since
        // candidates[index] is read without a check.
        Metadata& entry = metadata[{name, index}];
        if (entry.status != Status::idle) return;
        entry.status = Status::fetching;
        const Candidate& candidate = projects[name].candidates[index];
        std::weak_ptr<bool> alive_flag = alive;
        // Metadata comes from the best wheel when there is one; an sdist-only release takes the
        // JSON document path.
        if (candidate.best_wheel) {
            index::fetch_wheel_metadata(
                engine, cache, candidate.wheels[*candidate.best_wheel],
                [this, alive_flag, name, index](index::Fetched<std::string> text) {
                    if (alive_flag.expired()) return;
                    on_metadata_text(name, index, std::move(text));
                });
        } else {
            start_sdist_dependencies(name, index);
        }
    }

    // A JSON document of the index, compressed in transit; `handle` is not
    // called once the provider is gone.
    void fetch_document(const std::string& url, std::function<void(index::Response)> handle) {
        // The reply is marked as compressed in transit; the alive check matches the one for
        // listings.
        std::weak_ptr<bool> alive_flag = alive;
        index::Request request;
        request.url = url;
        request.compressed = true;
        engine.submit(std::move(request), [alive_flag, handle = std::move(handle)](index::Response response) {
            if (!alive_flag.expired()) handle(std::move(response));
        });
    }

    // An sdist-only release's dependencies come from the JSON interface: the
    // release's own document, else (the index may answer 404 for it) the
    // project's document when that describes this very release. Failing
    // both, the release is locked with no dependencies known.
    void start_sdist_dependencies(const std::string& name, std::size_t index) {
        // Trailing slashes are trimmed so that appending "/pypi/..." never produces a doubled
        // slash.
        std::string base = options.index_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string project_url = base + "/pypi/" + name + "/json";
        std::string release_url = base + "/pypi/" + name + "/" + projects[name].candidates[index].text + "/json";
        // A release document cached by an earlier run answers without any request.
        if (auto cached = cache.load_release(release_url)) return on_release(name, index, {std::move(*cached), {}});
        fetch_document(release_url, [this, name, index, release_url, project_url](index::Response response) {
            // Only a 404 for the release's own document falls back to the project document; other
            // replies and errors go straight to read_release_reply.
            if (response.ok() && response.status == 404) return start_project_document(name, index, release_url, project_url);
            // The release's own document needs no version check, so the expected version is empty.
            on_release(name, index, read_release_reply(response, release_url, ""));
        });
    }

    void start_project_document(const std::string& name, std::size_t index, const std::string& release_url,
                                const std::string& project_url) {
        fetch_document(project_url, [this, name, index, release_url, project_url](index::Response response) {
            // With no project document either, the release is locked as having unknown
            // dependencies rather than failing.
            if (response.ok() && response.status == 404) return on_dependencies_unknown(name, index);
            const Candidate& candidate = projects[name].candidates[index];
            auto release = read_release_reply(response, project_url, candidate.text);
            if (release.ok()) {
                // The release's data is as lasting as if it came from its own document.
                cache.store_release(release_url, release.value);
            } else if (release.error == describes_other_release) {
                // A project document for a different release says nothing about this one, so
                // dependencies are marked unknown; any other failure becomes a failed metadata
                // entry below.
                return on_dependencies_unknown(name, index);
            }
            on_release(name, index, std::move(release));
        });
    }

    // A reply's dependency data; with `expected_version` set, only when the
    // document describes that release (else the error `describes_other_release`).
    index::Fetched<index::ReleaseDependencies> read_release_reply(const index::Response& response,
                                                                  const std::string& url,
                                                                  const std::string& expected_version) {
        using Fetched = index::Fetched<index::ReleaseDependencies>;
        // ok() reflects the transfer itself; an HTTP status other than 200 is turned into a
        // failure just after.
        if (!response.ok()) return Fetched::failure(response.error);
        if (response.status != 200)
            return Fetched::failure("The index answered " + std::to_string(response.status) + " for " + url);
        auto described = read_described_release(response.body);
        if (!described) return Fetched::failure("Malformed release document at " + url);
        if (!expected_version.empty()) {
            // Parsed versions are compared rather than text, and either side failing to parse also
            // counts as another release.
            auto wanted = req::Version::parse(expected_version);
            auto found = req::Version::parse(described->version);
            if (!wanted || !found || !(wanted.value() == found.value())) return Fetched::failure(describes_other_release);
        }
        return {std::move(described->dependencies), {}};
    }

    // Completes the entry as ready with no requirements, counted and reported like any other
    // metadata.
    void on_dependencies_unknown(const std::string& name, std::size_t index) {
        Metadata& entry = metadata[{name, index}];
        ++counters.metadata;
        entry.dependencies_unknown = true;
        entry.status = Status::ready;
        notify();
    }

    void store_requirements(Metadata& entry, const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            auto requirement = req::Requirement::parse(text);
            // A declaration that does not parse is passed over, as installers
            // that read the same metadata do.
            if (requirement) entry.requires_dist.push_back(std::move(requirement).value());
        }
    }

    // Two failures are told apart in the message: the metadata could not be fetched, or it was
    // fetched but could not be parsed.
    void on_metadata_text(const std::string& name, std::size_t index, index::Fetched<std::string> text) {
        Metadata& entry = metadata[{name, index}];
        ++counters.metadata;
        if (!text.ok()) {
            entry.status = Status::failed;
            entry.error = "Failed to read the metadata of " + name + " " +
                          projects[name].candidates[index].text + ": " + text.error;
            notify();
            return;
        }
        auto parsed = req::parse_core_metadata(text.value);
        if (!parsed) {
            entry.status = Status::failed;
            entry.error = "The metadata of " + name + " " + projects[name].candidates[index].text +
                          " cannot be read: " + parsed.error();
            notify();
            return;
        }
        store_requirements(entry, parsed->requires_dist);
        // An absent Requires-Python is stored as an empty string, which dependencies treats as no
        // restriction.
        entry.requires_python = parsed->requires_python.value_or("");
        entry.status = Status::ready;
        notify();
    }

    void on_release(const std::string& name, std::size_t index, index::Fetched<index::ReleaseDependencies> release) {
        Metadata& entry = metadata[{name, index}];
        ++counters.metadata;
        if (!release.ok()) {
            entry.status = Status::failed;
            entry.error = "Failed to read the dependencies of " + name + " " +
                          projects[name].candidates[index].text + ": " + release.error;
            notify();
            return;
        }
        store_requirements(entry, release.value.requires_dist);
        entry.requires_python = release.value.requires_python.value_or("");
        entry.status = Status::ready;
        notify();
    }

    // Same waiting rules as project: pump the engine while pending, then report cancellation, a
    // stalled fetch or a stored error.
    Result<Metadata*> metadata_of(const std::string& name, std::size_t index) {
        start_metadata(name, index);
        Metadata& entry = metadata[{name, index}];
        while (entry.status == Status::fetching && engine.active() > 0) engine.run_once(50);
        if (engine.cancel_requested()) return Error{"cancelled"};
        if (entry.status == Status::fetching) return Error{"The metadata of " + name + " was not fetched"};
        if (entry.status == Status::failed) return Error{entry.error};
        return &entry;
    }

    // ------------------------------------------------------- dependencies

    // The requirements that apply on the target, as resolver dependencies.
    // Several requirements on one package become one dependency whose set
    // meets all of them.
    Result<std::vector<Dependency>> to_dependencies(const std::vector<const req::Requirement*>& requirements,
                                                    const std::string& dependent) {
        // Every listing is started before waiting on the first, so all of them are fetched
        // together.
        for (const req::Requirement* requirement : requirements) start_listing(requirement->normalized_name);
        std::vector<Dependency> dependencies;
        std::map<std::string, std::size_t> by_key;
        for (const req::Requirement* requirement : requirements) {
            // A requirement with a direct address ends the whole conversion with an error.
            if (!requirement->url.empty())
                return Error{dependent + " needs " + requirement->name + " from a direct address (" +
                             requirement->url + "), which TarnWick cannot lock"};
            auto listed = project(requirement->normalized_name);
            if (auto* error = std::get_if<Error>(&listed)) return *error;
            const Project& target_project = *std::get<Project*>(listed);
            std::size_t size = target_project.candidates.size();
            std::optional<bool> prereleases;
            // A pre-release the root asked for is allowed for every requirement on that project;
            // otherwise the specifier decides.
            if (prereleases_asked.count(requirement->normalized_name)) prereleases = true;
            std::vector<std::size_t> matching = requirement->specifier.filter(target_project.versions, prereleases);
            std::string yanked_note;
            // Unless this requirement or the root pins an exact version, yanked releases are moved
            // behind the others and removed; the stable partition keeps the remaining ones in
            // their order.
            if (!pins_exact_version(requirement->specifier) && !yanked_pinned.count(requirement->normalized_name)) {
                auto is_yanked = [&](std::size_t i) { return target_project.candidates[i].yanked; };
                auto first_yanked = std::stable_partition(matching.begin(), matching.end(),
                                                          [&](std::size_t i) { return !is_yanked(i); });
                // When only yanked releases would do, the explanation says so.
                if (first_yanked == matching.begin() && first_yanked != matching.end())
                    yanked_note = " (only yanked releases match: " +
                                  target_project.candidates[*first_yanked].text + ")";
                matching.erase(first_yanked, matching.end());
            }
            // The allowed set is over candidate positions out of size, matching the project's
            // candidate order.
            VersionSet allowed = VersionSet::of(size, matching);
            std::string key = package_key(requirement->normalized_name, requirement->extras);
            auto existing = by_key.find(key);
            // Requirements with the same key merge: "numpy>=1.20" and "numpy<2" become one
            // dependency whose set is their intersection and whose text lists both. "pandas" and
            // "pandas[excel]" have different keys and stay separate.
            if (existing != by_key.end()) {
                Dependency& merged = dependencies[existing->second];
                merged.allowed = merged.allowed.intersect(allowed);
                merged.text += ", " + requirement_text(*requirement) + yanked_note;
                continue;
            }
            by_key.emplace(key, dependencies.size());
            dependencies.push_back(Dependency{key, allowed, requirement_text(*requirement) + yanked_note});
        }
        return dependencies;
    }

    // The python package has one candidate, so the set is all or none; a misfit makes any release
    // carrying this dependency unselectable, and the text reads like "python>=3.10".
    Dependency python_dependency(const std::string& requires_python) {
        bool fits = fits_python(requires_python);
        return Dependency{python_package, fits ? VersionSet::all(1) : VersionSet::none(1),
                          std::string("python") + requires_python};
    }
};

IndexProvider::IndexProvider(index::TransferEngine& engine, const index::Cache& cache,
                             const req::TargetInterpreter& target, IndexProviderOptions options)
    : state_(std::make_unique<State>(engine, cache, target, std::move(options))) {}

// Defaulted here, where State is a complete type, so the unique_ptr can destroy it.
IndexProvider::~IndexProvider() = default;

Result<CandidateList> IndexProvider::candidates(const std::string& package) {
    // The interpreter package has exactly one candidate, the target's full version text.
    if (package == python_package) return CandidateList{{CandidateInfo{state_->target.markers.python_full_version}}, ""};
    // A key with extras lists the plain project's candidates, so positions agree between "pandas"
    // and "pandas[excel]".
    auto listed = state_->project(split_key(package).name);
    if (auto* error = std::get_if<Error>(&listed)) return *error;
    const Project& project = *std::get<Project*>(listed);
    CandidateList list;
    for (const Candidate& candidate : project.candidates) list.candidates.push_back(CandidateInfo{candidate.text});
    list.empty_reason = project.empty_reason;
    return list;
}

Result<std::vector<Dependency>> IndexProvider::dependencies(const std::string& package, std::size_t candidate) {
    if (package == python_package) return std::vector<Dependency>{};
    PackageKey key = split_key(package);
    auto listed = state_->project(key.name);
    if (auto* error = std::get_if<Error>(&listed)) return *error;
    const Project& project = *std::get<Project*>(listed);
    auto fetched = state_->metadata_of(key.name, candidate);
    if (auto* error = std::get_if<Error>(&fetched)) return *error;
    const Metadata& metadata = *std::get<Metadata*>(fetched);

    const req::MarkerEnvironment& environment = state_->target.markers;
    std::vector<const req::Requirement*> applicable;
    for (const req::Requirement& requirement : metadata.requires_dist) {
        // A package with extras asks only for what its extras add; the plain
        // requirements come with the project itself, which it pins below.
        bool plain = applies(requirement, environment, {});
        bool wanted = key.extras.empty() ? plain : (!plain && applies(requirement, environment, key.extras));
        if (wanted) applicable.push_back(&requirement);
    }
    auto converted = state_->to_dependencies(applicable, package + " " + project.candidates[candidate].text);
    if (auto* error = std::get_if<Error>(&converted)) return *error;
    std::vector<Dependency> dependencies = std::get<std::vector<Dependency>>(std::move(converted));
    if (!key.extras.empty()) {
        // Pins the plain project to the same candidate position, so "pandas[excel]" at position 3
        // forces "pandas" at position 3 as well.
        dependencies.push_back(Dependency{key.name, VersionSet::only(project.candidates.size(), candidate),
                                          key.name + "==" + project.candidates[candidate].text});
    }
    // Only a misfitting Requires-Python adds a python dependency; a fitting one adds nothing.
    if (!metadata.requires_python.empty() && !state_->fits_python(metadata.requires_python))
        dependencies.push_back(state_->python_dependency(metadata.requires_python));
    return dependencies;
}

void IndexProvider::prefetch(const std::string& package) {
    if (package == python_package) return;
    std::string name = split_key(package).name;
    Project& project = state_->projects[name];
    // Marked before the listing starts, so on_listing also sees the flag when the listing arrives
    // later; a listing already ready starts its first metadata here.
    project.speculate = true;
    if (project.status == Status::ready && !project.candidates.empty()) state_->start_metadata(name, 0);
    state_->start_listing(name);
}

void IndexProvider::prefetch_candidate(const std::string& package, std::size_t candidate) {
    if (package == python_package) return;
    std::string name = split_key(package).name;
    const Project& project = state_->projects[name];
    // Does nothing until the listing is ready or when the position is out of range.
    if (project.status == Status::ready && candidate < project.candidates.size())
        state_->start_metadata(name, candidate);
}

Result<std::vector<Dependency>> IndexProvider::root_dependencies(const std::vector<req::Requirement>& requirements) {
    std::vector<const req::Requirement*> applicable;
    for (const req::Requirement& requirement : requirements) {
        if (!applies(requirement, state_->target.markers, {})) continue;
        applicable.push_back(&requirement);
        // These sets are filled before to_dependencies runs, so they shape the root's own
        // requirements as well as every later dependency on the same projects.
        if (requirement.specifier.names_prerelease()) state_->prereleases_asked.insert(requirement.normalized_name);
        if (pins_exact_version(requirement.specifier)) state_->yanked_pinned.insert(requirement.normalized_name);
    }
    // Only requirements whose marker applies on the target reach to_dependencies or the two sets.
    return state_->to_dependencies(applicable, "the project");
}

std::vector<LockedRelease> IndexProvider::releases(const Solution& solution) {
    // Gathers, per plain project name, the extras of every selected key, so a project chosen as
    // "pandas" and "pandas[excel]" is locked once with extras excel.
    std::map<std::string, std::vector<std::string>> extras_of;
    for (const auto& [package, chosen] : solution.packages) {
        if (package == python_package) continue;
        PackageKey key = split_key(package);
        auto& extras = extras_of[key.name];
        extras.insert(extras.end(), key.extras.begin(), key.extras.end());
    }
    std::vector<LockedRelease> releases;
    for (const auto& [name, extras] : extras_of) {
        auto chosen = solution.packages.find(name);
        // A name whose plain key was not selected is skipped; keys with extras pin their plain
        // project, so a solved one has it.
        if (chosen == solution.packages.end()) continue;
        const Candidate& candidate = state_->projects[name].candidates[chosen->second.candidate];
        LockedRelease release;
        release.name = name;
        release.version = candidate.text;
        release.wheels = candidate.wheels;
        release.sdist = candidate.sdist;
        const index::DistributionFile* installed =
            candidate.best_wheel ? &candidate.wheels[*candidate.best_wheel] : candidate.sdist ? &*candidate.sdist : nullptr;
        if (installed && installed->requires_python) release.requires_python = *installed->requires_python;
        std::set<std::string> needs;
        const Metadata& metadata = state_->metadata[{name, chosen->second.candidate}];
        release.dependencies_unknown = metadata.dependencies_unknown;
        // Requirements are read with the merged extras; self-references such as an extra asking
        // for its own project are dropped, and the set sorts and deduplicates names.
        for (const req::Requirement& requirement : metadata.requires_dist)
            if (applies(requirement, state_->target.markers, extras) && requirement.normalized_name != name)
                needs.insert(requirement.normalized_name);
        release.dependencies.assign(needs.begin(), needs.end());
        releases.push_back(std::move(release));
    }
    return releases;
}

// Returns a copy, so later fetches do not change what the caller holds.
ProviderCounters IndexProvider::counters() const { return state_->counters; }

}  // namespace tarnwick::resolver
