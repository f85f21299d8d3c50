/*
 * Reads and updates the tarn.wick lock file, a JSON document whose "packages" array holds one
 * object per recorded package. Messages are not printed but pushed as Notices tagged for stdout or
 * stderr, so callers decide how to show them. The queries contains, state_of, records and
 * has_package_section all go through parsed, which keeps one parse and reuses it while the file's
 * identity is unchanged. append instead takes a cross-process file lock, re-reads and re-parses
 * the file itself, optionally regenerates an unparsable file after asking the caller, and writes
 * the whole document back.
 */
#include "lockfile/lock_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/platform.h"

using nlohmann::json;

namespace tarnwick::lockfile {

namespace {

// Shorthands for building a Notice bound for standard output or standard error.
Notice out(std::string text) { return {Notice::Stream::out, std::move(text)}; }
Notice err(std::string text) { return {Notice::Stream::err, std::move(text)}; }

// Member names in the file differ from Package's: installDate is written as "install_date", and
// dependencies become a JSON array.
json package_entry(const Package& package) {
    return json{{"name", package.name},
                {"version", package.version},
                {"source", package.source},
                {"install_date", package.installDate},
                {"dependencies", package.dependencies}};
}

// The entry as an object; any other JSON type raises the library's own
// operator[] type error, which the queries report.
const json& entry_object(const json& entry) {
    if (!entry.is_object()) (void)entry["name"];
    return entry;
}

// A member read as text; a member the entry lacks reads as "".
std::string text_member(const json& entry, const char* key) {
    // A present member that is not a string makes get throw json's type error, which the callers
    // catch.
    auto member = entry.find(key);
    return member == entry.end() ? std::string() : member->get<std::string>();
}

// A version counts only as a non-empty string; "" or a number reads as no version.
bool has_version(const json& entry) {
    auto version = entry.find("version");
    return version != entry.end() && version->is_string() && !version->get<std::string>().empty();
}

// The entry recording `name`: one with a version if there is one, else the
// first without. Entries that are not objects or have no name match nothing.
template <class Json>
Json* recorded_entry(Json& document, const std::string& name) {
    // A template so the same search gives a const pointer for queries and a mutable one that
    // append overwrites in place. A document that is not an object, or whose "packages" is missing
    // or not an array, has no entries.
    if (!document.is_object()) return nullptr;
    auto packages = document.find("packages");
    if (packages == document.end() || !packages->is_array()) return nullptr;
    Json* found = nullptr;
    for (Json& entry : *packages) {
        if (!entry.is_object()) continue;
        auto recorded = entry.find("name");
        if (recorded == entry.end() || !recorded->is_string() || *recorded != name) continue;
        if (has_version(entry)) return &entry;
        // Only the first versionless match is kept, so with two such entries append repairs the
        // earlier one.
        if (!found) found = &entry;
    }
    return found;
}

const char* const not_regular = "tarn.wick is not a regular file: ";

}  // namespace

// Builds a ctime-like text of weekday, month, day, time and year from the platform's local time;
// the remainders keep an out-of-range tm field from indexing past the name tables.
std::string current_time_text() {
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm now = platform::local_time(platform::current_time());
    // The day of the month always has two digits ("Dec 07"), unlike glibc's
    // ctime, so every time text is 24 characters for four-digit years.
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", weekdays[now.tm_wday % 7],
                  months[now.tm_mon % 12], now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                  now.tm_year + 1900);
    return text;
}

// Depth without recursion: an explicit stack holds each value with its parent's depth. Scalars add
// nothing, so a bare number is 0, [] is 1 and {"a":[1]} is 2; iterating an object visits its
// values.
std::size_t nesting_depth(const json& document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const json& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Four-space indentation; append and new_lock_file_text both write through here, so every rewrite
// keeps one layout.
std::string serialize_lock_document(const json& document) { return document.dump(4); }

// A fresh document: generation time, an empty packages array, and metadata carrying the build's
// TARNWICK_VERSION with fixed platform and python_version values.
std::string new_lock_file_text() {
    json document;
    document["generated"] = current_time_text();
    document["packages"] = json::array();
    document["metadata"] = {
        {"python_version", ""}, {"platform", "windows"}, {"tarnwick_version", TARNWICK_VERSION}};
    return serialize_lock_document(document);
}

LockFile::LockFile(std::string path) : path_(std::move(path)) {}

// Only a path that is not a regular file adds a notice here; the callers treat empty text as a
// failed read.
std::string LockFile::read_text(Notices& notices) const {
    std::string text;
    if (platform::read_regular_file(path_, text) == platform::ReadOutcome::not_regular)
        notices.push_back(err(not_regular + path_));
    return text;
}

// The whole text goes through platform::replace_file; each failure kind gets its own message, and
// the final return covers a value outside the enumerators.
bool LockFile::write_text(const std::string& text, Notices& notices) const {
    switch (platform::replace_file(path_, text)) {
    case platform::WriteFailure::none:
        return true;
    case platform::WriteFailure::cannot_open:
        notices.push_back(err("Failed to open tarn.wick file for writing: " + path_));
        return false;
    case platform::WriteFailure::cannot_write:
        notices.push_back(err("Failed to write to tarn.wick file: " + path_));
        return false;
    }
    return false;
}

// A file that cannot be opened gives false without a notice, leaving the message to the caller;
// only a non-regular path is announced here.
bool LockFile::readable(Notices& notices) const {
    switch (platform::probe_regular_file(path_)) {
    case platform::ReadOutcome::read:
        return true;
    case platform::ReadOutcome::not_regular:
        notices.push_back(err(not_regular + path_));
        return false;
    case platform::ReadOutcome::cannot_open:
        return false;
    }
    return false;
}

// Creation is exclusive, so an existing file is never overwritten with fresh text.
bool LockFile::create_if_absent(Notices& notices) const {
    switch (platform::create_file_exclusive(path_, new_lock_file_text())) {
    case platform::CreateOutcome::created:
        return true;
    case platform::CreateOutcome::already_exists:
        // Another process may have created it a moment ago; a file that is
        // there but cannot be read is never replaced.
        if (!read_text(notices).empty()) return true;
        notices.push_back(err("Failed to open tarn.wick file for writing: " + path_));
        return false;
    case platform::CreateOutcome::failed:
        notices.push_back(err("Failed to open tarn.wick file for writing: " + path_));
        return false;
    }
    return false;
}

// The result is a reference to the single cached Parsed, which the next call overwrites, so
// callers must finish with one result before asking again. The cache is reused only when the
// file's current identity equals the one stored after the last successful read.
const LockFile::Parsed& LockFile::parsed(Notices& notices) const {
    std::optional<platform::FileIdentity> now = platform::regular_file_identity(path_);
    if (now && last_identity_ && *last_identity_ == *now) return last_read_;
    std::string text;
    platform::FileIdentity identity;
    platform::ReadOutcome outcome = platform::read_regular_file(path_, text, &identity);
    if (outcome == platform::ReadOutcome::not_regular) notices.push_back(err(not_regular + path_));
    // The old identity is cleared before re-reading and set again only when the read succeeds, so
    // a failed or non-regular read is never served from the cache later.
    last_identity_.reset();
    last_read_ = Parsed();
    // Empty text still goes to json::parse, which throws; such a result is both empty and invalid,
    // and contains tells the two apart by checking empty first.
    last_read_.empty = text.empty();
    try {
        last_read_.document = json::parse(text);
        last_read_.valid = true;
    } catch (const json::exception& error) {
        last_read_.error = error.what();
    }
    if (outcome == platform::ReadOutcome::read) last_identity_ = identity;
    return last_read_;
}

// True only when some entry's name equals the given name, with or without a version. An entry that
// is not an object throws through entry_object and ends the search with an error notice.
bool LockFile::contains(const std::string& name, Notices& notices) const {
    const Parsed& file = parsed(notices);
    if (file.empty) {
        notices.push_back(err("Error reading tarn.wick file"));
        return false;
    }
    try {
        if (!file.valid) {
            notices.push_back(err("Error reading json object: " + file.error));
            return false;
        }
        const json& document = file.document;
        // A document that is not an object, or has no "packages", is reported on stdout as holding
        // nothing, not as an error.
        if (document.is_object() && document.contains("packages")) {
            const json wanted = name;
            for (const json& element : document["packages"]) {
                const json& entry = entry_object(element);
                auto recorded = entry.find("name");
                // An entry without a name matches nothing.
                if (recorded != entry.end() && *recorded == wanted) return true;
            }
            return false;
        }
        notices.push_back(out("No packages installed in tarn.wick file."));
    } catch (const json::exception& error) {
        notices.push_back(err(std::string("Error reading json object: ") + error.what()));
    } catch (const std::exception& error) {
        notices.push_back(err("Error finding " + name + "in tarn.wick file: " + error.what()));
    }
    return false;
}

// Notices are discarded here: an unreadable or unparsable file simply reads as absent.
RecordedState LockFile::state_of(const std::string& name) const {
    Notices unused;
    const Parsed& file = parsed(unused);
    if (!file.valid) return RecordedState::absent;
    const json* entry = recorded_entry(file.document, name);
    if (!entry) return RecordedState::absent;
    return has_version(*entry) ? RecordedState::with_version : RecordedState::without_version;
}

// An exception part-way stops the loop but keeps the packages already collected, so the result may
// be partial with an error notice beside it.
std::vector<Package> LockFile::records(Notices& notices) const {
    std::vector<Package> packages;
    try {
        const Parsed& file = parsed(notices);
        if (!file.valid) {
            notices.push_back(err("Error reading json object: " + file.error));
            return packages;
        }
        const json& document = file.document;
        if (!(document.is_object() && document.contains("packages"))) {
            notices.push_back(out("No packages found in tarn.wick file."));
            return packages;
        }
        for (const json& element : document["packages"]) {
            const json& entry = entry_object(element);
            // An entry without a name is not a package record: it is passed
            // over. Other missing members read as empty.
            if (!entry.contains("name")) continue;
            Package package;
            package.name = text_member(entry, "name");
            package.source = text_member(entry, "source");
            package.installDate = text_member(entry, "install_date");
            package.version = text_member(entry, "version");
            auto dependencies = entry.find("dependencies");
            if (dependencies != entry.end()) {
                // Every dependency must be a string; any other value throws and ends the listing.
                for (const json& dependency : *dependencies)
                    package.dependencies.push_back(dependency.get<std::string>());
            }
            packages.push_back(std::move(package));
        }
    } catch (const json::exception& error) {
        notices.push_back(err(std::string("Error reading json object: ") + error.what()));
    } catch (const std::exception& error) {
        notices.push_back(err(std::string("Error finding packages in tarn.wick file: ") + error.what()));
    }
    return packages;
}

// An invalid file is reported as an error, while a valid document without the section gives false
// silently.
bool LockFile::has_package_section(Notices& notices) const {
    const Parsed& file = parsed(notices);
    if (!file.valid) {
        notices.push_back(err("Error parsing JSON" + file.error));
        return false;
    }
    return file.document.is_object() && file.document.contains("packages");
}

// The steps run in a fixed order: lock, remove abandoned temporaries, read, parse, look for the
// name again, add or repair the entry, check depth, write. A json exception from inside, such as
// "packages" not being an array or a regenerated file that still fails to parse, ends as failed
// with a notice.
RecordOutcome LockFile::append(const Package& package, const RegenerateQuestion& may_regenerate,
                               Notices& notices) const {
    try {
        // Other processes recording into the same file wait here, so that
        // each re-read, append and write sees the previous writer's result.
        platform::FileLock lock = platform::lock_file(path_);
        // Leftover temporaries are cleared only when this process holds the lock.
        if (lock.held()) platform::remove_abandoned_temporaries(path_);
        std::string text = read_text(notices);
        // An empty or unreadable file is not regenerated; only text that fails to parse offers
        // that.
        if (text.empty()) {
            notices.push_back(err("Error reading tarn.wick file"));
            return RecordOutcome::failed;
        }
        json document;
        try {
            document = json::parse(text);
        } catch (const json::exception& error) {
            // Never hold the lock while waiting for the user.
            lock = platform::FileLock();
            // The callback gets the parser's message and decides; declining leaves the file as it
            // was.
            if (!may_regenerate(error.what())) return RecordOutcome::failed;
            if (!write_text(new_lock_file_text(), notices)) {
                notices.push_back(err("Error generating tarn.wick file"));
                return RecordOutcome::failed;
            }
            // After the fresh text is written the lock is taken again and the file read back, so
            // the entry is added to whatever is on disk now.
            lock = platform::lock_file(path_);
            document = json::parse(read_text(notices));
        }
        // Another process may have recorded the name since it was looked for.
        json* earlier = recorded_entry(document, package.name);
        if (earlier && has_version(*earlier)) return RecordOutcome::already_recorded;
        // A null document or an object without "packages" gets an empty array; for any other
        // non-object, the indexing below throws json's type error.
        if (document.is_null() || (document.is_object() && !document.contains("packages")))
            document["packages"] = json::array();
        // An entry left without a version by an earlier failed lookup is
        // repaired in place instead of being followed by a second entry.
        if (earlier)
            *earlier = package_entry(package);
        else
            document["packages"].push_back(package_entry(package));
        // The serializer recurses once per level; a document nested deeper
        // than any lock file needs would overflow the stack instead of being
        // written.
        if (nesting_depth(document) > max_lock_file_depth) {
            notices.push_back(err("tarn.wick is nested more than " + std::to_string(max_lock_file_depth) +
                                  " levels deep and cannot be rewritten: " + path_));
            return RecordOutcome::failed;
        }
        // The outcome is recorded only if the write succeeds; otherwise write_text has already
        // added the notice.
        return write_text(serialize_lock_document(document), notices) ? RecordOutcome::recorded
                                                                       : RecordOutcome::failed;
    } catch (const json::exception& error) {
        notices.push_back(err(std::string("Error parsing JSON") + error.what()));
        return RecordOutcome::failed;
    }
}

}  // namespace tarnwick::lockfile
