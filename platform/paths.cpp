/*
 * Finds the cache's locations from the environment, works on path text, and writes files so that
 * readers see either the old contents or the new. write_file_atomically drives StagedFile through
 * open, write and commit. open makes the folder and an exclusively created staged file beside the
 * final path, write loops until every byte is out, and commit closes the file and renames it over
 * the final name. discard, also run by the destructor, removes a staged file that was never
 * committed. Errors come back as message strings, empty on success.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwick::platform {

namespace {

// Reads errno when called, so it must come before any other call that could change it; commit
// builds its message before unlink for this reason.
std::string system_message(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A name no other writer in this or another process picks: the process id
// tells processes apart, the counter tells this process's writers apart.
std::string staged_name_for(const std::string& final_path) {
    // Atomic, so threads of one process calling at once still get distinct numbers. Example: the
    // third name made in process 4312 for "/c/idx" is "/c/idx.tmp-4312-2".
    static std::atomic<unsigned long> counter{0};
    return final_path + ".tmp-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(counter.fetch_add(1));
}

// "idx" gives ".", "/idx" gives "/" and "a/b" gives "a". The "." lets make_folders find an
// existing folder for a file in the working folder.
std::string parent_folder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An empty value counts as unset, so an empty HOME falls through to the password database.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string home_folder() {
    if (auto home = environment_value("HOME")) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string cache_root() {
    if (auto root = environment_value("TARNWICK_CACHE_DIR")) return *root;
    if (auto xdg = environment_value("XDG_CACHE_HOME")) return join_path(*xdg, "tarnwick");
    return join_path(join_path(home_folder(), ".cache"), "tarnwick");
}

// Only a's trailing slash is checked: join_path("c/", "x") is "c/x". A leading slash in b is kept,
// so join_path("c", "/x") is "c//x".
std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string normalize_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    bool absolute = !path.empty() && path.front() == '/';
    // The <= lets the text after the last slash, or an empty path, form a final segment. end then
    // becomes the length and start moves past it, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        // A ".." removes the previous real segment. With none to remove, it is kept in a relative
        // path and dropped in an absolute one. Example: "a/./b/../../.." becomes "..", and "/../a"
        // becomes "/a".
        if (segment == "..") {
            if (!segments.empty() && segments.back() != "..") segments.pop_back();
            else if (!absolute) segments.push_back(segment);
            continue;
        }
        segments.push_back(segment);
    }
    std::string normalized = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) normalized += "/";
        normalized += segments[i];
    }
    return normalized.empty() ? "." : normalized;
}

std::string make_folders(const std::string& path) {
    if (path.empty()) return {};
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder here.
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        errno = ENOTDIR;
        return system_message("Cannot create folder", path);
    }
    std::string parent = parent_folder(path);
    // Parents are made first. The recursion stops where parent_folder returns its own input, at
    // "/" or ".".
    if (parent != path) {
        if (auto error = make_folders(parent); !error.empty()) return error;
    }
    // Another process may create the same folder at the same moment.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return system_message("Cannot create folder", path);
    return {};
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file yields an empty string rather than nothing.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::string write_file_atomically(const std::string& path, std::string_view data) {
    StagedFile file;
    // On an early return, the StagedFile destructor removes the staged file and leaves any old
    // file at path untouched.
    if (auto error = file.open(path); !error.empty()) return error;
    if (auto error = file.write(data.data(), data.size()); !error.empty()) return error;
    return file.commit();
}

StagedFile::~StagedFile() { discard(); }

std::string StagedFile::open(const std::string& final_path) {
    // Drops any earlier staged file of this object, so open can be called again.
    discard();
    if (auto error = make_folders(parent_folder(final_path)); !error.empty()) return error;
    final_path_ = final_path;
    staged_path_ = staged_name_for(final_path);
    // O_EXCL refuses an existing name rather than sharing it. 0666 is narrowed by the umask like
    // any new file.
    descriptor_ = ::open(staged_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ < 0) return system_message("Cannot create", staged_path_);
    return {};
}

std::string StagedFile::write(const char* data, std::size_t size) {
    // write may take fewer bytes than asked. With 10 bytes and a return of 4, data moves on by 4
    // and 6 remain for the next pass.
    while (size > 0) {
        ssize_t written = ::write(descriptor_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_message("Cannot write", staged_path_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::string StagedFile::commit() {
    if (descriptor_ < 0) return "No staged file to commit for " + final_path_;
    int closed = ::close(descriptor_);
    // Cleared before the result is checked, so discard never closes this number again.
    descriptor_ = -1;
    if (closed != 0) {
        std::string error = system_message("Cannot write", staged_path_);
        ::unlink(staged_path_.c_str());
        return error;
    }
    // The staged file sits in the final path's folder, so the rename stays within one file system
    // and replaces the old file in one step.
    if (::rename(staged_path_.c_str(), final_path_.c_str()) != 0) {
        std::string error = system_message("Cannot move into place", final_path_);
        ::unlink(staged_path_.c_str());
        return error;
    }
    // Cleared so that discard, and the destructor, find nothing left to remove.
    staged_path_.clear();
    return {};
}

void StagedFile::discard() {
    // Each step clears its field, so repeated calls do nothing more.
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    if (!staged_path_.empty()) {
        ::unlink(staged_path_.c_str());
        staged_path_.clear();
    }
}

}  // namespace tarnwick::platform
