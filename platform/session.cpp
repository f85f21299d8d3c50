#include "platform/session.h"

#include <atomic>
#include <csignal>
#include <ctime>

#include <unistd.h>

namespace tarnwick::platform {

bool is_terminal(Stream stream) { return isatty(stream == Stream::out ? 1 : 2) == 1; }

std::string current_folder() {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return "";
    return buffer;
}

std::string current_folder_name() {
    std::string path = current_folder();
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {
// A signal handler can only reach state through a global; this flag is the
// one place where Ctrl-C is noted, and only while a watch lives.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int) { interrupt_seen = 1; }
}  // namespace

struct InterruptWatch::Saved {
    struct sigaction previous {};
};

InterruptWatch::InterruptWatch() : saved_(new Saved) {
    interrupt_seen = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_->previous);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &saved_->previous, nullptr);
    delete saved_;
}

bool InterruptWatch::interrupted() const { return interrupt_seen != 0; }

}  // namespace tarnwick::platform
