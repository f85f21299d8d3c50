#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace tarnwick::lockfile {

// One package as the lock file records it.
struct Package {
    std::string name;
    std::string version;
    std::string source;
    std::string installDate;
    std::vector<std::string> dependencies;
};

// A line the caller is to show about what happened, on standard output or
// standard error. The lock file's operations return these in order and
// print nothing themselves.
struct Notice {
    enum class Stream { out, err } stream;
    std::string text;
};
using Notices = std::vector<Notice>;

// The local time as 24 characters: "Sun Sep 16 01:03:52 1973".
std::string current_time_text();

// A fresh lock file document's text: the header and no packages.
std::string new_lock_file_text();

// The lock file's text form: keys sorted, indentation 4, UTF-8 unescaped.
std::string serialize_lock_document(const nlohmann::json& document);

// How many arrays and objects the deepest value lies within; measured without
// recursion, so any depth can be measured.
std::size_t nesting_depth(const nlohmann::json& document);
constexpr std::size_t max_lock_file_depth = 1000;

// How a name stands in the lock file as it is now.
enum class RecordedState { absent, without_version, with_version };

enum class RecordOutcome { recorded, already_recorded, failed };

// Asked, with the parse error's text, whether a lock file that no longer
// parses may be replaced by a fresh one.
using RegenerateQuestion = std::function<bool(const std::string& error)>;

// The lock file "tarn.wick" of one folder. The queries parse each version of
// the file once: the parse of the last read is kept with the file's identity
// (device, inode, size, modification time), and a file with another identity
// (every write replaces the file) is read again, so changes made by other
// processes are seen. Appending always reads the file again under the lock.
class LockFile {
public:
    explicit LockFile(std::string path = "./tarn.wick");
    const std::string& path() const { return path_; }

    // Whether the file is a regular file that can be opened for reading.
    bool readable(Notices& notices) const;
    // Writes a fresh lock file only when nothing of that name exists; true
    // when a lock file is there afterwards.
    bool create_if_absent(Notices& notices) const;
    // Whether an entry records `name`, byte for byte.
    bool contains(const std::string& name, Notices& notices) const;
    // The same question without notices, telling an entry left without a
    // version apart.
    RecordedState state_of(const std::string& name) const;
    // The entries that carry a name, in file order.
    std::vector<Package> records(Notices& notices) const;
    // Whether the file parses as an object with a "packages" member.
    bool has_package_section(Notices& notices) const;
    // Appends one entry under the file lock, after reading the file again:
    // nothing is appended when the name is recorded with a version by then
    // (another process was quicker), and an entry of the name without a
    // version is replaced. A file that no longer parses is replaced by a
    // fresh one only when `may_regenerate` agrees; the question is asked
    // without holding the lock.
    RecordOutcome append(const Package& package, const RegenerateQuestion& may_regenerate,
                         Notices& notices) const;

private:
    // One read of the file: its text was empty, or it parsed into
    // `document`, or the parse failed with `error`.
    struct Parsed {
        bool empty = true;
        bool valid = false;
        nlohmann::json document;
        std::string error;
    };

    std::string path_;
    mutable std::optional<platform::FileIdentity> last_identity_;
    mutable Parsed last_read_;

    // The parse of the file as it is now, from the kept one when the file
    // has not changed since.
    const Parsed& parsed(Notices& notices) const;

    // The whole file, or "" when it cannot be read; a file that is not a
    // regular file is refused without blocking and noted.
    std::string read_text(Notices& notices) const;
    bool write_text(const std::string& text, Notices& notices) const;
};

}  // namespace tarnwick::lockfile
