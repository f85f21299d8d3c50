#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/package.h"

// The lock file "tarn.wick": its primitives and recording.

std::string lock_file_path();

// The whole content of a file, or "" when it cannot be opened or is empty.
// Anything but a regular file (a FIFO, a device, a folder) is refused
// without blocking, and reported on standard error.
std::string read_file_text(std::string path);

// Reads "./tarn.wick" without reporting anything; false when it is not a
// readable regular file.
bool read_lock_file_quietly(std::string& text);

// Whether "./tarn.wick" is a regular file that can be opened for reading
// (the file is not read).
bool lock_file_readable();

// Replaces the file at `path` with `text`. On failure the old file is left
// as it was, a message goes to standard error and the result is false.
bool write_lock_file(std::string text, std::string path);

// The local time as 24 characters: "Sun Sep 16 01:03:52 1973".
std::string current_time_text();

// A fresh lock file document's text: the header and no packages.
std::string new_lock_file_text();

// Writes a fresh lock file over whatever is at "./tarn.wick".
bool generate_lock_file();

// Writes a fresh lock file only when no file named "./tarn.wick" exists;
// true when a lock file is there afterwards.
bool generate_lock_file_if_absent();

// The lock file's text form: keys sorted, indentation 4, UTF-8 unescaped.
std::string serialize_lock_document(const nlohmann::json& document);

// How many arrays and objects the deepest value lies within; measured without
// recursion, so any depth can be measured.
std::size_t nesting_depth(const nlohmann::json& document);
constexpr std::size_t max_lock_file_depth = 1000;

// How a name stands in the lock file as it is now.
enum class RecordedState { absent, without_version, with_version };
RecordedState recorded_state(const std::string& name);

// Appends one entry to the lock file under the file lock, unless the name
// is recorded with a version by then (another process was quicker); an
// entry of the name without a version is replaced.
enum class RecordOutcome { recorded, already_recorded, failed };
RecordOutcome record_package(Package package);
