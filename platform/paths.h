#pragma once

// Paths, environment settings and files written so that no reader ever sees
// half of one: the operating-system calls of the index cache and downloads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> environment_value(const std::string& name);

// The user's home folder: $HOME, else the password database's entry.
std::string home_folder();

// The shared cache's root: $TARNWICK_CACHE_DIR, else $XDG_CACHE_HOME/tarnwick,
// else ~/.cache/tarnwick.
std::string cache_root();

// `a/b`, with exactly one separator between them.
std::string join_path(const std::string& a, const std::string& b);

// `path` without empty, "." and ".." segments, worked out on the text alone
// (".." above the root of an absolute path is dropped); "." for nothing.
std::string normalize_path(const std::string& path);

// Creates `path` and every missing parent (mkdir -p). Empty on success,
// else a message naming the folder that could not be made.
std::string make_folders(const std::string& path);

bool is_regular_file(const std::string& path);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// Writes `data` to `path` through a staged file in the same folder, renamed
// into place: other processes see the old file or the new one, never a part.
// Empty on success, else a message.
std::string write_file_atomically(const std::string& path, std::string_view data);

// A file written piece by piece and made visible under its final name only
// by commit(). Until then it has a unique temporary name beside the final
// one, so concurrent writers of the same entry never share a file; the last
// rename wins and every version is whole. Dropped without commit(), the
// staged file is removed.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Creates the final path's folder and the staged file. Empty on
    // success, else a message.
    std::string open(const std::string& final_path);
    bool is_open() const { return descriptor_ >= 0; }
    // Empty on success, else a message (a full disk, for one).
    std::string write(const char* data, std::size_t size);
    // Closes the staged file and renames it to the final path.
    std::string commit();
    // Closes and removes the staged file.
    void discard();

private:
    int descriptor_ = -1;
    std::string staged_path_;
    std::string final_path_;
};

}  // namespace tarnwick::platform
