// The one place that talks to the operating system. Everything else in
// TarnWick calls these functions instead of the C library or POSIX directly.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// The current calendar time.
std::time_t current_time();

// The process's standard output and standard error.
enum class Stream { out, err };
// Writes `text` and a line end, then flushes, so the line is out before
// anything else (a child process, the end of the process) can follow it.
void write_line(Stream stream, const std::string& text);
// Writes `text` without a line end and flushes: a question on the console.
void write_prompt(Stream stream, const std::string& text);
// One blank-separated word, or one whole number, from standard input;
// nothing at the end of input or when the next word is not a number.
std::optional<std::string> read_console_word();
std::optional<int> read_console_number();

// True when a file-system object of any kind exists at `path`; no
// permission is checked.
bool path_exists(const std::string& path);

// True when anything is named `path`, a dangling symbolic link included.
bool entry_exists(const std::string& path);

// True when any path made of `folder` (taken literally) followed by the
// shell pattern `pattern` exists.
bool any_path_matches(const std::string& folder, const std::string& pattern);

// Creates one folder (the umask applies); the result says whether it was made.
bool make_directory(const std::string& path);

// Removes a folder only when it is empty.
bool remove_empty_directory(const std::string& path);

// True when an executable file of that name is found on PATH.
bool program_on_path(const std::string& program);

// Runs a program found on PATH with the given argument vector (no shell),
// inheriting standard output and error, and waits for it. Returns the exit
// status; a run that could not be started gives 127, and a run ended by a
// signal gives 128 plus the signal number.
int run_program(const std::vector<std::string>& argv);

// The broken-down local time of `when`, converted thread-safely.
std::tm local_time(std::time_t when);

// Ends the process with `status` after flushing the C++ and C streams.
[[noreturn]] void exit_process(int status);

// Reading a whole file. Opening never blocks (a FIFO without a writer), and
// anything but a regular file is refused before a byte is read, so a device
// such as /dev/zero cannot fill the memory.
enum class ReadOutcome { read, cannot_open, not_regular };
// What tells one version of a file from another: every replacement gives a
// new inode, and an edit in place a new size or modification time.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = 0, modified_seconds = 0, modified_nanoseconds = 0;
    bool operator==(const FileIdentity& other) const;
};
// `identity`, when given, receives the identity of the file that was read.
ReadOutcome read_regular_file(const std::string& path, std::string& text,
                              FileIdentity* identity = nullptr);
// The identity of the regular file at `path` now, or nothing.
std::optional<FileIdentity> regular_file_identity(const std::string& path);
// The same checks without reading: whether the file could be read.
ReadOutcome probe_regular_file(const std::string& path);

// Removes the temporary files that replace_file left beside `path` when its
// writer was killed. A writer holds a lock on its temporary file until it is
// renamed, so only files that no live writer owns are removed.
void remove_abandoned_temporaries(const std::string& path);

// Why a whole-file replacement failed.
enum class WriteFailure { none, cannot_open, cannot_write };

// Replaces the file at `path` with `text` without ever leaving it empty or
// half-written: the text goes to a new file in the same folder, is flushed to
// disk and renamed over the old one. The new file is readable by its owner
// only until it is complete; then it takes the old one's permission bits (and its owner where the caller may set it); a symbolic
// link at `path` is followed, so its target is replaced and the link stays.
// On failure the old file is left exactly as it was.
WriteFailure replace_file(const std::string& path, const std::string& text);

// Creates the file at `path` holding `text` only when nothing of that name
// exists yet; the file appears whole or not at all.
enum class CreateOutcome { created, already_exists, failed };
CreateOutcome create_file_exclusive(const std::string& path, const std::string& text);

// Creates a new file holding `text` in place (the umask applies); a name
// that exists already, a symbolic link included, is never opened.
CreateOutcome create_new_file(const std::string& path, const std::string& text);

// An exclusive advisory lock on an existing file, released when the holder
// goes out of scope. `held` is false when the file could not be opened.
struct FileLock {
    int fd = -1;
    bool held() const { return fd >= 0; }
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();
};

// Waits for the exclusive lock of the file now at `path`. Because writers
// replace the file by renaming, the lock is taken again whenever the locked
// file is no longer the one at `path`.
FileLock lock_file(const std::string& path);

}  // namespace tarnwick::platform
