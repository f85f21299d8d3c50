/*
 * Manager carries out the command-line operations over three pieces of state: the reporter every
 * message passes through, an index client made on first use, and the lock file. Index lookups go
 * through fetch_metadata, which turns a pending Ctrl-C into an Interrupted exception and reports
 * other failures while still returning the reply. Lock-file calls collect notices that report()
 * forwards to the reporter. install_packages walks a queue of names and hands each to
 * add_to_lock_file, which records only complete lookups; sync_packages and template installation
 * both feed names into it.
 */
#include "core/manager.h"

#include <exception>
#include <set>
#include <utility>

#include "environment/environment.h"
#include "index/index_address.h"
#include "platform/platform.h"
#include "scaffold/scaffold.h"

namespace tarnwick::core {

// Every method dereferences reporter_, so the pointer passed in must not be null.
Manager::Manager(std::unique_ptr<Reporter> reporter) : reporter_(std::move(reporter)) {}

// ----- the index ------------------------------------------------------------

// The client is made at the first request, so that the stall window is read
// (and a bad setting named) once per manager, and only when it is needed.
index::Client& Manager::client() {
    if (!client_) {
        // When the variable holds an unusable value, ignored carries that text and seconds the
        // value used instead, so the warning names both.
        index::StallWindow window = index::stall_window();
        if (!window.ignored.empty())
            reporter_->err("Ignoring TARNWICK_HTTP_TIMEOUT=" + window.ignored +
                           ": not a positive whole number of seconds; using " +
                           std::to_string(window.seconds));
        index::ClientSettings settings;
        settings.stall_seconds = window.seconds;
        // Lets the client see a Ctrl-C while a request runs; a reply marked interrupted then
        // becomes an Interrupted exception in fetch_metadata.
        settings.interrupt_pending = [this] { return reporter_->interrupt_pending(); };
        client_ = std::make_unique<index::Client>(std::move(settings));
    }
    return *client_;
}

void Manager::stop_if_interrupted() {
    if (reporter_->interrupt_pending()) throw Interrupted{};
}

index::Reply Manager::fetch_metadata(const std::string& name) {
    index::Reply reply = client().get(index::metadata_address(name));
    // Only an interruption throws; a request that never started or that failed is reported and its
    // reply returned anyway, so callers parse whatever body it has, possibly none.
    if (reply.interrupted) throw Interrupted{};
    if (!reply.started) reporter_->err("Error initializing cURL object");
    if (!reply.failure.empty()) reporter_->err("Failed to query PyPI: " + reply.failure);
    return reply;
}

std::string Manager::latest_version(const std::string& name) {
    // An empty version means the lookup failed; callers test for it instead of catching anything.
    index::VersionLookup lookup = index::read_version(fetch_metadata(name).body);
    if (!lookup.problem.empty()) reporter_->err(lookup.problem);
    return lookup.version;
}

index::DependencyLookup Manager::dependencies(const std::string& name) {
    index::DependencyLookup lookup = index::read_dependencies(name, fetch_metadata(name).body);
    if (!lookup.problem.empty()) reporter_->err(lookup.problem);
    return lookup;
}

// Fills a record for a name from two index requests; complete is set only when a version came back
// and the dependency list was read in full.
Manager::RecordLookup Manager::lookup_record(const std::string& name) {
    RecordLookup lookup;
    Package& package = lookup.package;
    try {
        package.name = name;
        package.version = latest_version(name);
        package.source = "pypi";
        index::DependencyLookup found = dependencies(name);
        package.dependencies = std::move(found.names);
        lookup.complete = !package.version.empty() && found.complete;
    } catch (const std::exception&) {
        reporter_->err("Error retrieving information for package" + name);
    }
    return lookup;
}

Package Manager::get_info(std::string name) { return lookup_record(name).package; }

std::optional<Package> Manager::find_package(std::string name) {
    Package package;
    try {
        package.name = name;
        // The 404 check needs the raw reply, so the metadata is fetched here directly;
        // dependencies() below fetches it a second time.
        index::Reply reply = fetch_metadata(name);
        // The index answers a name it does not know with 404.
        if (reply.http_status == 404) return std::nullopt;
        index::VersionLookup version = index::read_version(reply.body);
        if (!version.problem.empty()) reporter_->err(version.problem);
        package.version = version.version;
        package.source = "pypi";
        package.dependencies = dependencies(name).names;
    } catch (const std::exception&) {
        reporter_->err("Error retrieving information for package" + name);
    }
    // Apart from a 404, a package is returned even when the lookups failed, then with an empty
    // version.
    return package;
}

// ----- the lock file ----------------------------------------------------------

void Manager::report(const lockfile::Notices& notices) {
    // Each notice keeps its stream: out notices go to standard output, all others to standard
    // error.
    for (const lockfile::Notice& notice : notices)
        reporter_->line(notice.stream == lockfile::Notice::Stream::out ? platform::Stream::out
                                                                       : platform::Stream::err,
                        notice.text);
}

bool Manager::is_installed(std::string name) {
    lockfile::Notices notices;
    bool found = lock_file_.contains(name, notices);
    report(notices);
    return found;
}

std::vector<Package> Manager::get_installed_packages() {
    lockfile::Notices notices;
    std::vector<Package> packages = lock_file_.records(notices);
    report(notices);
    return packages;
}

bool Manager::uninstall_packages(std::vector<std::string> /*names*/) {
    // Removal is not supported yet: the call only reports, and neither the
    // lock file nor any environment is touched.
    reporter_->out("Uninstalling packages");
    return true;
}

// Asks on the console whether an unreadable lock file may be replaced by a
// fresh one; only the answer "y" agrees.
bool Manager::ask_to_regenerate(const std::string& error) {
    reporter_->prompt(platform::Stream::err, "Error reading JSON in tarn.wick:" + error + "\nRegenerate? y/n: ");
    std::optional<std::string> answer = reporter_->read_word();
    // End of input gives no answer, which counts as a refusal, as does any word other than y.
    return answer && *answer == "y";
}

// True exactly when the name is in the lock file afterwards with a version:
// recorded now, or recorded already.
bool Manager::add_to_lock_file(const std::string& name) {
    lockfile::Notices notices;
    // The file is made when it cannot be read; a failed creation is only reported, and the section
    // check below then decides whether to go on.
    if (lock_file_.readable(notices)) {
        report(notices);
        reporter_->out("tarn.wick file found, updating file");
    } else {
        report(notices);
        reporter_->out("tarn.wick file not found, generating a new one");
        notices.clear();
        bool created = lock_file_.create_if_absent(notices);
        report(notices);
        if (!created) reporter_->out("Error generating new tarn.wick file");
    }

    // A name recorded without a version (by an older release after a failed
    // lookup) counts as missing, so that it is looked up and repaired.
    if (is_installed(name) && lock_file_.state_of(name) == lockfile::RecordedState::with_version) {
        reporter_->out("Package already installed");
        return true;
    }

    notices.clear();
    bool has_section = lock_file_.has_package_section(notices);
    report(notices);
    // Without the package section the name is not looked up and counts as not recorded.
    if (!has_section) return false;

    RecordLookup lookup = lookup_record(name);
    Package& package = lookup.package;
    if (package.name.empty() && package.version.empty())
        reporter_->err("Error finding information about " + name);
    // Only a complete lookup is recorded: an entry without a version or with
    // a partial dependency list would pass for installed.
    if (!lookup.complete) return false;
    package.installDate = lockfile::current_time_text();

    notices.clear();
    lockfile::RecordOutcome outcome = lock_file_.append(
        package, [this](const std::string& error) { return ask_to_regenerate(error); }, notices);
    report(notices);
    switch (outcome) {
    case lockfile::RecordOutcome::recorded:
        return true;
    case lockfile::RecordOutcome::already_recorded:
        reporter_->out("Package already installed");
        return true;
    case lockfile::RecordOutcome::failed:
        return false;
    }
    // Reached only for an outcome outside the three named, which is treated as failure.
    return false;
}

// ----- installation and sync ------------------------------------------------

bool Manager::install_packages(std::vector<std::string> packages) {
    if (packages.empty()) {
        reporter_->err("No packages specified for installation.");
        return false;
    }
    // Names still to process, the next one first, and the names queued as
    // dependencies during this call.
    std::vector<std::string> queue(packages.begin(), packages.end());
    std::set<std::string> queued_dependencies;

    while (!queue.empty()) {
        stop_if_interrupted();
        std::string current = queue.front();
        queue.erase(queue.begin());
        reporter_->out("Processing package: " + current);

        // Only requested names are expanded: a name that was queued as a
        // dependency is recorded without following its own dependencies.
        if (queued_dependencies.count(current) == 0) {
            if (latest_version(current).empty()) {
                reporter_->err("Could not get version for package: " + current);
                return false;
            }
            std::vector<std::string> found = dependencies(current).names;
            if (!found.empty()) {
                reporter_->out("Found " + std::to_string(found.size()) + " dependencies for " + current + ":");
                for (const std::string& dependency : found) {
                    reporter_->out("  - " + dependency);
                    // Each dependency is inserted at the front, so dependencies run before the
                    // remaining requests and in reverse order: requests [a, b] with a listing [x,
                    // y] leave the queue as y, x, b.
                    queue.insert(queue.begin(), dependency);
                    queued_dependencies.insert(dependency);
                }
            }
        }

        // Every name, dependency or not, must have a version, a second fetch for a requested name;
        // a failure ends the whole call, leaving earlier names recorded.
        if (latest_version(current).empty()) {
            reporter_->err("Could not get version for package: " + current);
            return false;
        }
        // add_to_lock_file returns true for a name already recorded with a version, so repeats and
        // shared dependencies do not stop the loop.
        if (!add_to_lock_file(current)) {
            reporter_->err("Package not installed: " + current);
            return false;
        }
        reporter_->out("Successfully installed " + current);
    }
    return true;
}

// Reinstalls every name recorded in the lock file, using ./.venv relative to the working
// directory; the argument is ignored.
bool Manager::sync_packages(std::string /*unused*/) {
    lockfile::Notices notices;
    bool readable = lock_file_.readable(notices);
    report(notices);
    if (!readable) {
        reporter_->err("No tarn.wick file found.");
        return false;
    }
    reporter_->out("Syncing packages from tarn.wick file...");
    std::vector<std::string> names;
    // The recorded names become requests again, so each one's dependencies are looked up anew,
    // while names already recorded with a version are only reported.
    for (const Package& package : get_installed_packages()) names.push_back(package.name);
    if (names.empty()) {
        reporter_->out("No packages found in tarn.wick file to sync.");
        return true;
    }
    // A failure to make the environment is reported but does not stop install_packages.
    if (!find_or_create_venv(".venv")) reporter_->err("Error creating virtual environment");
    return install_packages(names);
}

bool Manager::find_or_create_venv(const std::string& path) {
    if (environment::environment_exists(path)) {
        reporter_->out("Found virtual environment at: " + path);
        return true;
    }
    reporter_->out("Virtual environment not found. Creating a new one... ");
    int status = environment::create_environment(path);
    if (status != 0) {
        reporter_->err("Failed to create virtual environment. Error code: " + std::to_string(status));
        return false;
    }
    // Existence is checked again after creation, so a zero status without an environment still
    // returns false.
    return environment::environment_exists(path);
}

// ----- project creation -------------------------------------------------------

void Manager::end_process(int status) {
    reporter_->before_exit();
    platform::exit_process(status);
}

void Manager::create_project(std::string name) { create_project_with(name, nullptr); }

void Manager::create_project_from_template(std::string name, std::string template_name) {
    create_project_with(name, &template_name);
}

// A null template_name means the user chooses interactively; a named template is looked up before
// anything is made, so an unknown name leaves no directory behind.
void Manager::create_project_with(const std::string& name, const std::string* template_name) {
    if (!scaffold::valid_project_name(name)) {
        reporter_->err("Invalid project name");
        return;
    }
    const scaffold::TemplateSet* chosen = template_name ? scaffold::find_template(*template_name) : nullptr;
    if (template_name && !chosen) {
        reporter_->err("Unknown template: " + *template_name);
        return;
    }
    // Missing python3 ends the process with status 1 before the project directory is made.
    if (!platform::program_on_path("python3")) {
        reporter_->err(std::string("Python not available! Please download latest version from ") +
                       TARNWICK_PYTHON_DOWNLOAD_URL);
        end_process(1);
    }
    platform::make_directory(name);
    find_or_create_venv(name + "/.venv");
    if (chosen)
        install_template(chosen->packages);
    else
        choose_template(name);
    bool written = true;
    // A kept file is reported but still counts as written; only a failed one withholds the success
    // line, and a failure without error text gets a generic message.
    for (const scaffold::StarterFile& file : scaffold::write_starter_files(name)) {
        if (file.outcome == scaffold::StarterOutcome::kept) reporter_->out("Kept existing file: " + file.path);
        if (file.outcome != scaffold::StarterOutcome::failed) continue;
        written = false;
        reporter_->err(file.error.empty() ? "Failed to write starter file: " + file.path : file.error);
    }
    if (written) reporter_->out("Project " + name + " created successfully!");
}

void Manager::choose_template(const std::string& project) {
    // Any invalid answer removes the project directory if it is still empty and ends the process
    // with -1.
    auto invalid_answer = [&] {
        reporter_->out("Invalid option chosen, ending operations");
        platform::remove_empty_directory(project);
        end_process(-1);
    };
    reporter_->out("What type of project do you want?\n1) Basic\n2) Computer Vision\n3) NLP\n4) Empty");
    std::optional<int> project_type = reporter_->read_number();
    if (!project_type) invalid_answer();
    int library = 0;
    // Only answers 2 and 3 ask for a library, 1 or 2; other types keep library 0, and
    // find_template decides whether the pair names a template.
    if (*project_type == 2 || *project_type == 3) {
        reporter_->out("With Which library you want to make this project?\n1) TensorFlow\t2) PyTorch\n");
        std::optional<int> answer = reporter_->read_number();
        if (!answer || (*answer != 1 && *answer != 2)) invalid_answer();
        library = *answer;
    }
    const scaffold::TemplateSet* chosen = scaffold::find_template(*project_type, library);
    if (!chosen) invalid_answer();
    install_template(chosen->packages);
}

void Manager::install_template(const std::vector<std::string>& packages) {
    // The empty template installs nothing and makes no request.
    if (packages.empty()) return;
    // A failure ends the process with -1 after the message.
    if (!install_packages(packages)) {
        reporter_->out("Error installing Packages");
        end_process(-1);
    }
}

}  // namespace tarnwick::core
