// Running a program with an argument vector and capturing its standard output.

#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnwick::platform {

namespace {

// Owns both ends of the pipe and closes whichever are still open when it leaves scope, so every
// early return in run_capture releases them; a field set to -1 has already been closed.
struct Pipe {
    int read_end = -1, write_end = -1;
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
};

// Retries waitpid while a signal interrupts it; gives the exit code, 128 plus the signal number,
// or -1 when waiting fails.
int wait_status(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

CapturedRun run_capture(const std::vector<std::string>& argv) {
    CapturedRun run;
    if (argv.empty()) {
        run.error = "no program given";
        return run;
    }
    Pipe out;
    int fds[2];
    // Close-on-exec keeps the pipe out of other children started meanwhile;
    // the file actions below give the child its own copy as descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    out.read_end = fds[0];
    out.write_end = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input becomes /dev/null so the child never waits on the console, and the write end
    // is duplicated onto descriptor 1, a copy without close-on-exec.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end before reading, or read would never see end of file after the
    // child exits; this also happens when spawning failed.
    close(out.write_end);
    out.write_end = -1;
    if (rc != 0) {
        run.error = argv[0] + ": " + std::strerror(rc);
        return run;
    }
    run.started = true;
    char buffer[65536];
    // The pipe is drained to end of file before waiting, so a child writing more than the pipe
    // holds is never stuck while the parent waits.
    while (true) {
        ssize_t n = read(out.read_end, buffer, sizeof buffer);
        if (n > 0) {
            run.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    run.status = wait_status(pid);
    return run;
}

}  // namespace tarnwick::platform
