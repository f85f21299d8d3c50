/*
 * Carries out the platform's file operations with POSIX calls. Each failure becomes an FsStatus
 * whose text names the operation, the path and strerror of the error number, and whose code keeps
 * that number for is_destination_taken. link_tree does the heaviest work: it opens both roots,
 * then link_folder walks the source depth first through descriptors, making folders with mkdirat
 * and hard-linking other entries with linkat. Where a link cannot be made it falls back to
 * link_or_copy, which copies through OutputFile or recreates a symbolic link. OutputFile owns one
 * descriptor created with O_EXCL and gives it up on move, close or destruction. remove_tree and
 * list_directory walk by path instead, and read_file builds on read_file_chunks.
 */
#include "platform/filesystem.h"

#include "platform/descriptors.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnwick::platform {

namespace {

// Takes the message from strerror(code), so callers pass an error number saved before any later
// call could change errno. The text always holds `what` and `path`, so it is never empty and ok()
// is false.
FsStatus failure(const std::string& what, const std::string& path, int code) {
    FsStatus status;
    status.error = what + " " + path + ": " + std::strerror(code);
    status.code = code;
    return status;
}

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::symlink;
    return FileKind::other;
}

// d_type spares a stat call for each entry. File systems that leave it DT_UNKNOWN cost one lstat
// through file_info, which describes the entry itself and gives FileKind::missing if the entry
// vanished in between.
FileKind kind_of_entry(const std::string& folder, const dirent* entry) {
    switch (entry->d_type) {
        case DT_REG: return FileKind::regular;
        case DT_DIR: return FileKind::directory;
        case DT_LNK: return FileKind::symlink;
        case DT_UNKNOWN: return file_info(folder + "/" + entry->d_name).kind;
        default: return FileKind::other;
    }
}

// "a/b" gives "a" and "/a" gives "/". A name with no slash, such as "a", gives "", which
// make_directories takes as having no parent to make.
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Uses lstat, so a symbolic link is described as itself. On any failure the default FileInfo, of
// kind missing, comes back. The mode keeps the permission, set-id and sticky bits (07777) and
// drops the type bits.
FileInfo file_info(const std::string& path) {
    FileInfo info;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return info;
    info.kind = kind_of(st.st_mode);
    info.mode = st.st_mode & 07777;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    return info;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the folder itself first, so an existing parent costs a single mkdir. Only ENOENT leads to
// making the parent recursively and trying again. For "a/b/c" with only "a" present: mkdir a/b/c
// fails with ENOENT, the call for a/b succeeds, and the retry makes a/b/c.
FsStatus make_directories(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int code = errno;
    if (code == EEXIST) {
        struct stat st;
        // A link to a folder is as good as a folder here (lib64 -> lib).
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        // Something other than a folder holds the name, so the error reported is ENOTDIR rather
        // than EEXIST.
        return failure("cannot create folder", path, ENOTDIR);
    }
    if (code != ENOENT) return failure("cannot create folder", path, code);
    std::string parent = parent_of(path);
    // No slash left, or parent_of returning the path itself, means there is nothing higher to
    // make, so the ENOENT is reported.
    if (parent.empty() || parent == path) return failure("cannot create folder", path, code);
    FsStatus made = make_directories(parent);
    if (!made.ok()) return made;
    // EEXIST on the retry counts as success, because another process may have made the same folder
    // between the two attempts.
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return {};
    return failure("cannot create folder", path, errno);
}

FsStatus make_temp_directory(const std::string& parent, const std::string& prefix,
                             std::string& created) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, nul-terminated copy of the
    // pattern. The new name is then read back from that buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return failure("cannot create folder in", parent, errno);
    created.assign(buffer.data());
    return {};
}

FsStatus rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return failure("cannot move " + from + " to", to, errno);
}

// Checks the saved error number rather than the message. Both ENOTEMPTY and EEXIST count, since
// POSIX lets rename give either one for a folder that is not empty.
bool is_destination_taken(const FsStatus& status) {
    return status.code == ENOTEMPTY || status.code == EEXIST;
}

// Takes the permission bits from fstat on the open descriptor, so they belong to the file actually
// read. The destination is created with O_EXCL through OutputFile, so an existing `to` makes the
// call fail. On early returns, out's destructor closes the new file.
FsStatus copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failure("cannot open", from, errno);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int code = errno;
        ::close(in);
        return failure("cannot read", from, code);
    }
    OutputFile out;
    FsStatus created = OutputFile::create(to, st.st_mode & 07777, out);
    if (!created.ok()) {
        ::close(in);
        return created;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; a count of zero is end of file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int code = errno;
            ::close(in);
            return failure("cannot read", from, code);
        }
        if (got == 0) break;
        FsStatus written = out.write(buffer.data(), static_cast<std::size_t>(got));
        if (!written.ok()) {
            ::close(in);
            return written;
        }
    }
    ::close(in);
    // The result of close is returned because a write error can first show up there.
    return out.close();
}

FsStatus link_or_copy(const std::string& from, const std::string& to, bool allow_link,
                      bool& linked) {
    // Set first so that every failure path leaves linked false.
    linked = false;
    if (allow_link) {
        // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
            linked = true;
            return {};
        }
        int code = errno;
        // Only these mean "links cannot be made here"; anything else (the
        // destination exists, no space) is a real failure.
        if (code != EXDEV && code != EPERM && code != EMLINK && code != ENOTSUP)
            return failure("cannot link " + from + " to", to, code);
    }
    // Reached when links are off or the file system refuses them. A symbolic link is recreated
    // with the same target text instead of copying whatever it points to; anything else goes to
    // copy_file.
    FileInfo info = file_info(from);
    if (info.kind == FileKind::symlink) {
        std::string target;
        FsStatus read = read_symlink(from, target);
        if (!read.ok()) return read;
        return make_symlink(target, to);
    }
    return copy_file(from, to);
}

namespace {

// An open folder, closed when it goes out of scope.
class FolderHandle {
public:
    explicit FolderHandle(int fd = -1) : fd_(fd) {}
    ~FolderHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Deleted so that two handles never close the same descriptor.
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

int open_folder_at(int parent, const char* name) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the walk only descends
    // into real folders, even one swapped for a link after it was listed.
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Makes the folder `name` in `parent` unless a folder of that name is there.
bool make_folder_at(int parent, const char* name) {
    if (::mkdirat(parent, name, 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    // Unlike make_directories, a link to a folder does not count here (AT_SYMLINK_NOFOLLOW). When
    // something else holds the name, false comes back with errno still EEXIST, and link_folder
    // reports that.
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// State shared down the recursion. files refers to the caller's vector, so a job must not outlive
// the link_tree call that builds it.
struct TreeLink {
    bool allow_link;
    std::vector<std::string>& files;
};

FsStatus link_folder(int from_fd, int to_fd, const std::string& from, const std::string& to,
                     const std::string& relative, TreeLink& job) {
    // closedir also closes the descriptor it was given, so the listing runs on a duplicate and
    // from_fd stays open for the openat and linkat calls below. A failed dup makes fdopendir fail
    // too, and that is reported as a listing error.
    DIR* dir = ::fdopendir(::dup(from_fd));
    if (dir == nullptr) return failure("cannot list", from, errno);
    FsStatus status;
    // readdir returns null both at the end and on error, so errno is cleared before the loop and
    // again after each entry, since the calls made for an entry may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string from_path = from + "/" + name, to_path = to + "/" + name;
        FileKind kind = kind_of_entry(from, entry);
        if (kind == FileKind::directory) {
            if (!make_folder_at(to_fd, name)) {
                status = failure("cannot create folder", to_path, errno);
                break;
            }
            // Both handles close when this pass of the loop ends, so the number of open
            // descriptors grows with the depth of the tree, not its width.
            FolderHandle source(open_folder_at(from_fd, name));
            FolderHandle target(open_folder_at(to_fd, name));
            if (!source.ok() || !target.ok()) {
                status = failure("cannot open folder", source.ok() ? to_path : from_path, errno);
                break;
            }
            // relative gains the folder's name and a slash, so a file two levels down is recorded
            // as "sub/deeper/file".
            status = link_folder(source.fd(), target.fd(), from_path, to_path, relative + name + "/", job);
            if (!status.ok()) break;
            errno = 0;
            continue;
        }
        // The hard link is made by name relative to the two open folders, so no full path is
        // resolved. With links off, the error test below is skipped and the entry goes straight to
        // the copy.
        bool linked = job.allow_link && ::linkat(from_fd, name, to_fd, name, 0) == 0;
        if (!linked) {
            int code = errno;
            // As link_or_copy: only these mean "links cannot be made here".
            if (job.allow_link && code != EXDEV && code != EPERM && code != EMLINK && code != ENOTSUP) {
                status = failure("cannot link " + from_path + " to", to_path, code);
                break;
            }
            bool copied_link = false;
            // With links off, link_or_copy copies a regular file or recreates a symbolic link by
            // full path; copied_link always stays false there.
            status = link_or_copy(from_path, to_path, false, copied_link);
            if (!status.ok()) break;
        }
        // Only entries placed successfully are recorded, in listing order.
        job.files.push_back(relative + name);
        errno = 0;
    }
    // After a break, status already holds the failure and is what gets returned. errno only
    // decides the result when the listing ended by itself.
    int code = errno;
    ::closedir(dir);
    if (status.ok() && code != 0) return failure("cannot list", from, code);
    return status;
}

}  // namespace

// The source is opened before anything is made, so a missing source creates no destination. Both
// roots are opened without O_NOFOLLOW, so either may be a symbolic link to a folder; only entries
// below them are refused as links.
FsStatus link_tree(const std::string& from, const std::string& to, bool allow_link,
                   std::vector<std::string>& files) {
    FolderHandle source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source.ok()) return failure("cannot open folder", from, errno);
    FsStatus made = make_directories(to);
    if (!made.ok()) return made;
    FolderHandle target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.ok()) return failure("cannot open folder", to, errno);
    TreeLink job{allow_link, files};
    return link_folder(source.fd(), target.fd(), from, to, "", job);
}

FsStatus make_symlink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) == 0) return {};
    return failure("cannot create link", path, errno);
}

FsStatus read_symlink(const std::string& path, std::string& target) {
    std::vector<char> buffer(4096);
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return failure("cannot read link", path, errno);
    // readlink adds no terminator, so the target is taken from exactly `length` bytes.
    target.assign(buffer.data(), static_cast<std::size_t>(length));
    return {};
}

FsStatus set_mode(const std::string& path, std::uint32_t mode) {
    if (::chmod(path.c_str(), mode) == 0) return {};
    return failure("cannot change mode of", path, errno);
}

FsStatus remove_file(const std::string& path) {
    // ENOENT counts as success, so removing a file twice, or one another process already removed,
    // is not an error.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return failure("cannot remove", path, errno);
}

FsStatus remove_empty_folder(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return {};
    return failure("cannot remove folder", path, errno);
}

// file_info uses lstat, so a symbolic link to a folder is unlinked as a link and its target's
// contents stay untouched. Children are removed depth first, and the first failure stops the walk.
FsStatus remove_tree(const std::string& path) {
    FileInfo info = file_info(path);
    if (info.kind == FileKind::missing) return {};
    if (info.kind != FileKind::directory) return remove_file(path);
    std::vector<DirEntry> entries;
    FsStatus listed = list_directory(path, entries);
    if (!listed.ok()) return listed;
    for (const DirEntry& entry : entries) {
        FsStatus removed = remove_tree(path + "/" + entry.name);
        if (!removed.ok()) return removed;
    }
    // A folder that disappeared before rmdir counts as removed, as a missing path does above.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    return failure("cannot remove folder", path, errno);
}

FsStatus list_directory(const std::string& path, std::vector<DirEntry>& entries) {
    // Cleared first, so after a failure entries holds only what was read before it.
    entries.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return failure("cannot list", path, errno);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({entry->d_name, kind_of_entry(path, entry)});
    }
    int code = errno;
    ::closedir(dir);
    if (code != 0) return failure("cannot list", path, code);
    return {};
}

int current_process_id() { return static_cast<int>(::getpid()); }

// Signal 0 sends nothing and only checks that the process exists. The pid > 0 test matters because
// kill treats 0 and negative numbers as process groups or as every process.
bool process_alive(int pid) {
    // EPERM: the process exists but belongs to someone else.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

FsStatus read_file_chunks(const std::string& path,
                          const std::function<void(const char*, std::size_t)>& consume) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("cannot open", path, errno);
    // The buffer is reused, so consume must copy anything it keeps before it returns. An empty
    // file never calls consume and still succeeds.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int code = errno;
            ::close(fd);
            return failure("cannot read", path, code);
        }
        if (got == 0) break;
        consume(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return {};
}

FsStatus read_file(const std::string& path, std::string& contents) {
    // Cleared first; after a read error, contents holds what arrived before it.
    contents.clear();
    return read_file_chunks(path, [&](const char* data, std::size_t size) {
        contents.append(data, size);
    });
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    // The source gives up its descriptor, so only one object ever closes it.
    other.fd_ = -1;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // A descriptor already held is closed before the other's is taken over. The self-check
        // stops a self-move from closing its own file.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

FsStatus OutputFile::create(const std::string& path, std::uint32_t mode, OutputFile& file) {
    // O_EXCL makes the call fail when anything already has the name. Example with umask 022: mode
    // 0755 opens as 0644 and fchmod then sets 0755, while mode 0644 opens as 0644 and needs no
    // second call.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0666);
    if (fd < 0) return failure("cannot create", path, errno);
    // The umask shapes a plain file's mode, as it does for any program's
    // files, but must not strip the execute bits of a script: only then is
    // the mode set after creation (one call less for each of the thousands
    // of files an install writes).
    if ((mode & 07111) != 0 && ::fchmod(fd, mode) != 0) {
        int code = errno;
        ::close(fd);
        return failure("cannot change mode of", path, code);
    }
    // file is replaced only on success. Assigning a fresh writer first closes any descriptor it
    // held.
    file = OutputFile();
    file.fd_ = fd;
    file.path_ = path;
    return {};
}

FsStatus OutputFile::write(const void* data, std::size_t size) {
    if (!detail::write_all(fd_, static_cast<const char*>(data), size)) return failure("cannot write", path_, errno);
    return {};
}

FsStatus OutputFile::close() {
    // Closing twice, or closing a moved-from writer, does nothing.
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before close, so the destructor never closes this number again, even when close
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) return failure("cannot write", path_, errno);
    return {};
}

FsStatus write_new_file(const std::string& path, const std::string& contents, std::uint32_t mode) {
    // On early returns, the writer's destructor closes the file.
    OutputFile file;
    FsStatus created = OutputFile::create(path, mode, file);
    if (!created.ok()) return created;
    FsStatus written = file.write(contents.data(), contents.size());
    if (!written.ok()) return written;
    return file.close();
}

}  // namespace tarnwick::platform
