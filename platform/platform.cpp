#include "platform/platform.h"

#include "platform/descriptors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>

#include <dirent.h>

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnwick::platform {

bool detail::write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}


std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::time_t current_time() { return std::time(nullptr); }

namespace {
std::ostream& stream_of(Stream stream) { return stream == Stream::out ? std::cout : std::cerr; }
}  // namespace

void write_line(Stream stream, const std::string& text) { stream_of(stream) << text << std::endl; }

void write_prompt(Stream stream, const std::string& text) { stream_of(stream) << text << std::flush; }

std::optional<std::string> read_console_word() {
    std::cin.clear();
    std::string word;
    if (!(std::cin >> word)) return std::nullopt;
    return word;
}

std::optional<int> read_console_number() {
    std::cin.clear();
    int number = 0;
    if (!(std::cin >> number)) return std::nullopt;
    return number;
}

bool path_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool entry_exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

bool any_path_matches(const std::string& folder, const std::string& pattern) {
    std::string full;
    for (char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') full += '\\';
        full += c;
    }
    full += pattern;
    glob_t found{};
    int rc = ::glob(full.c_str(), GLOB_NOSORT, nullptr, &found);
    bool matched = rc == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    return matched;
}

bool make_directory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool remove_empty_directory(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

bool program_on_path(const std::string& program) {
    const char* env_path = std::getenv("PATH");
    // execvp's own fallback when PATH is unset.
    std::string search = env_path ? env_path : "/bin:/usr/bin";
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

int run_program(const std::vector<std::string>& argv) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

std::tm local_time(std::time_t when) {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    return parts;
}

void exit_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::exit(status);
}

namespace {

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr const char* temporary_prefix = ".tarnwick-";
constexpr const char* temporary_suffix = ".tmp";

bool is_temporary_name(const std::string& name) {
    const std::string prefix = temporary_prefix, suffix = temporary_suffix;
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `fd` is still the file named `path` (a cleaner may have removed
// the name between its creation and its lock).
bool still_named(int fd, const std::string& path) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A new, exclusively created file beside `path` with permission bits `mode`
// (the umask applies), locked by this writer until it is renamed.
int create_temporary_beside(const std::string& path, std::string& temp_path, mode_t mode) {
    std::random_device seed;
    std::mt19937_64 random(seed() ^ (static_cast<unsigned long long>(::getpid()) << 20));
    std::string folder = folder_of(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temp_path = folder + "/" + temporary_prefix + suffix + temporary_suffix;
        int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fd;
        }
        int rc;
        do rc = ::flock(fd, LOCK_EX); while (rc != 0 && errno == EINTR);
        if (still_named(fd, temp_path)) return fd;
        ::close(fd);
    }
    return -1;
}

bool write_all(int fd, const std::string& text) { return detail::write_all(fd, text.data(), text.size()); }

// The descriptor of a temporary file; closing it releases the writer's lock,
// so it stays open until the file has its final name.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes `text` into a new temporary file beside `path` and makes it durable.
// Returns the open outcome and leaves no temporary file behind on failure.
WriteFailure write_temporary(const std::string& path, const std::string& text,
                             const struct stat* keep_mode_of, TemporaryFile& temporary) {
    std::string& temp_path = temporary.path;
    // A copy of an existing file is its owner's alone until it is complete,
    // so a private file is never readable by others, even when the writer
    // is killed; it takes the old file's mode below. A brand-new file gets
    // the ordinary mode at once.
    int fd = create_temporary_beside(path, temp_path, keep_mode_of ? 0600 : 0666);
    if (fd < 0) return WriteFailure::cannot_open;
    temporary.fd = fd;
    bool ok = write_all(fd, text);
    if (ok && keep_mode_of) {
        // The replacement belongs to the old file's owner and group where the
        // caller may arrange that (root may; others keep at least a group
        // they belong to). Ownership is set before the mode, because a change
        // of owner clears the set-id bits.
        if (::fchown(fd, keep_mode_of->st_uid, keep_mode_of->st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), keep_mode_of->st_gid);
        ok = ::fchmod(fd, keep_mode_of->st_mode & 07777) == 0;
    }
    if (ok) ok = ::fsync(fd) == 0;
    if (!ok) {
        ::unlink(temp_path.c_str());
        return WriteFailure::cannot_write;
    }
    return WriteFailure::none;
}

// The file that writing through `path` reaches: a chain of symbolic links is
// followed (relative targets from the link's own folder), so that the target
// is replaced and the link stays. The target need not exist yet. False for a
// chain that does not end, or a link that cannot be read.
bool follow_links(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info{};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return false;
        std::string next(buffer.data(), static_cast<std::size_t>(length));
        if (next.empty()) return false;
        target = next[0] == '/' ? next : folder_of(target) + "/" + next;
    }
    return false;
}

}  // namespace

WriteFailure replace_file(const std::string& link_path, const std::string& text) {
    std::string path;
    if (!follow_links(link_path, path)) return WriteFailure::cannot_open;
    struct stat old_info{};
    bool had_file = ::stat(path.c_str(), &old_info) == 0;
    if (had_file) {
        // A file the caller may not write is refused as before, untouched.
        int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return WriteFailure::cannot_open;
        ::close(probe);
    }
    TemporaryFile temporary;
    const std::string& temp_path = temporary.path;
    WriteFailure failure = write_temporary(path, text, had_file ? &old_info : nullptr, temporary);
    if (failure != WriteFailure::none) return failure;
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        ::unlink(temp_path.c_str());
        return WriteFailure::cannot_write;
    }
    return WriteFailure::none;
}

CreateOutcome create_file_exclusive(const std::string& link_path, const std::string& text) {
    // A dangling symbolic link gets its target created, as an ordinary open would.
    std::string path;
    if (!follow_links(link_path, path)) return CreateOutcome::failed;
    if (path_exists(path)) return CreateOutcome::already_exists;
    TemporaryFile temporary;
    const std::string& temp_path = temporary.path;
    if (write_temporary(path, text, nullptr, temporary) != WriteFailure::none)
        return CreateOutcome::failed;
    // link() refuses to replace an existing name, so the file appears whole
    // and only when no other process created one first.
    int rc = ::link(temp_path.c_str(), path.c_str());
    int link_error = errno;
    if (rc != 0 && link_error != EEXIST) {
        // A file system without hard links: renaming without replacement
        // gives the same guarantee.
        rc = ::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        link_error = errno;
        if (rc == 0) return CreateOutcome::created;
    }
    ::unlink(temp_path.c_str());
    if (rc == 0) return CreateOutcome::created;
    return link_error == EEXIST ? CreateOutcome::already_exists : CreateOutcome::failed;
}

ReadOutcome probe_regular_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ReadOutcome::cannot_open;
    struct stat info{};
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular ? ReadOutcome::read : ReadOutcome::not_regular;
}

namespace {
FileIdentity identity_of(const struct stat& info) {
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified_seconds = info.st_mtim.tv_sec;
    identity.modified_nanoseconds = info.st_mtim.tv_nsec;
    return identity;
}
}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_seconds == other.modified_seconds &&
           modified_nanoseconds == other.modified_nanoseconds;
}

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return identity_of(info);
}

ReadOutcome read_regular_file(const std::string& path, std::string& text, FileIdentity* identity) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ReadOutcome::cannot_open;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadOutcome::not_regular;
    }
    if (identity) *identity = identity_of(info);
    if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ReadOutcome::read;
}

void remove_abandoned_temporaries(const std::string& path) {
    std::string target;
    if (!follow_links(path, target)) return;
    std::string folder = folder_of(target);
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    while (const dirent* item = ::readdir(listing)) {
        std::string name = item->d_name;
        if (!is_temporary_name(name)) continue;
        std::string candidate = folder + "/" + name;
        int fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info{};
        // A writer holds its temporary file's lock until the rename; a file
        // whose lock is free has no live writer and never will.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            still_named(fd, candidate))
            ::unlink(candidate.c_str());
        ::close(fd);
    }
    ::closedir(listing);
}

CreateOutcome create_new_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? CreateOutcome::already_exists : CreateOutcome::failed;
    bool ok = write_all(fd, text);
    if (::close(fd) != 0) ok = false;
    return ok ? CreateOutcome::created : CreateOutcome::failed;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd >= 0) ::close(fd);
}

FileLock lock_file(const std::string& path) {
    FileLock lock;
    for (;;) {
        // Never blocks on opening a FIFO; such a file is refused on reading.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return lock;
        int rc;
        do rc = ::flock(fd, LOCK_EX); while (rc != 0 && errno == EINTR);
        struct stat locked{}, current{};
        bool same = rc == 0 && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 &&
                    locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
        if (same || rc != 0) {
            // A file system without flock support still gets the write, unlocked.
            if (rc != 0) { ::close(fd); return lock; }
            lock.fd = fd;
            return lock;
        }
        ::close(fd);
    }
}

}  // namespace tarnwick::platform
