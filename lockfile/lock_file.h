#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/package.h"

// The lock file "tarn.wick": its primitives and recording.

std::string lock_file_path();

// The whole content of a file, or "" when it cannot be opened or is empty.
std::string read_file_text(std::string path);

// Whether "./tarn.wick" can be opened for reading (the file is not read).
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

// Appends one entry to the lock file; false when nothing was written.
bool record_package(Package package);
