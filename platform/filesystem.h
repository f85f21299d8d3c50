// File-system operations for unpacking and installing packages: folder
// trees, links, copies, renames and whole-tree removal. Every call reports
// failure as a value with the system's reason and the path involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Empty `error` means success; otherwise it names the operation, the path
// and the system's reason.
struct FsStatus {
    std::string error;
    int code = 0;  // the system's error number, for the predicates below
    bool ok() const { return error.empty(); }
};

enum class FileKind { missing, regular, directory, symlink, other };

struct FileInfo {
    FileKind kind = FileKind::missing;
    std::uint32_t mode = 0;  // permission bits only
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
};

// Facts about `path` itself (a symbolic link is reported, not followed).
FileInfo file_info(const std::string& path);

// True when `path` is a folder or a symbolic link to one.
bool is_directory(const std::string& path);

// Creates `path` and any missing parents (mkdir -p).
FsStatus make_directories(const std::string& path);

// Creates a new, uniquely named folder inside `parent` whose name starts
// with `prefix`; `created` receives its path.
FsStatus make_temp_directory(const std::string& parent, const std::string& prefix,
                             std::string& created);

// Renames within one file system. A file replaces a file atomically; a
// folder replaces only a missing or empty folder.
FsStatus rename_path(const std::string& from, const std::string& to);

// True when the last rename failed because the destination is a folder that
// is not empty (another writer put the same entry in place first).
bool is_destination_taken(const FsStatus& status);

// Mirrors the tree `from` into the folder `to` (made when missing): its
// folders are made, its files hard-linked (copied where links cannot be made,
// or always when `allow_link` is off) and its symbolic links made again as
// links. `files` receives the path, relative to `from`, of each file and link
// placed. It works from open folder handles, which spares the kernel a walk
// of every file's full path twice: most of the cost of linking a large
// package.
FsStatus link_tree(const std::string& from, const std::string& to, bool allow_link,
                   std::vector<std::string>& files);

// Makes `to` a hard link of `from`; when the two sit on different file
// systems (or the file system refuses links) and `allow_copy` holds, copies
// the contents and permission bits instead. `linked` tells which happened.
FsStatus link_or_copy(const std::string& from, const std::string& to, bool allow_link,
                      bool& linked);

// Copies a regular file's contents and permission bits to a new file.
FsStatus copy_file(const std::string& from, const std::string& to);

FsStatus make_symlink(const std::string& target, const std::string& path);
FsStatus read_symlink(const std::string& path, std::string& target);

FsStatus set_mode(const std::string& path, std::uint32_t mode);

// Removes one file or symbolic link; a missing one counts as removed.
FsStatus remove_file(const std::string& path);

// Removes a folder only when it is empty.
FsStatus remove_empty_folder(const std::string& path);

// Removes `path` and everything below it without following symbolic links;
// a missing path counts as removed.
FsStatus remove_tree(const std::string& path);

struct DirEntry {
    std::string name;
    FileKind kind = FileKind::other;
};

// The entries of a folder, without "." and "..", in no particular order.
FsStatus list_directory(const std::string& path, std::vector<DirEntry>& entries);

// Staging folders carry the id of the process that made them, so a later
// run can tell an abandoned one (its process is gone) from one in use.
int current_process_id();
bool process_alive(int pid);

// Reads a whole file.
FsStatus read_file(const std::string& path, std::string& contents);

// Feeds a file's contents to `consume` in pieces.
FsStatus read_file_chunks(const std::string& path,
                          const std::function<void(const char*, std::size_t)>& consume);

// A file being written: created exclusively with the given mode, which the
// umask narrows except for execute (and set-id) bits, kept exactly; closed
// when the writer goes out of scope.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();

    static FsStatus create(const std::string& path, std::uint32_t mode, OutputFile& file);
    FsStatus write(const void* data, std::size_t size);
    FsStatus close();

private:
    int fd_ = -1;
    std::string path_;
};

// Writes a new file holding `contents` with `mode`.
FsStatus write_new_file(const std::string& path, const std::string& contents, std::uint32_t mode);

}  // namespace tarnwick::platform
