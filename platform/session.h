// What a long operation needs of the process it runs in: the console it
// reports progress on, a clock for its timings, and Ctrl-C noticed while the
// host's own signal handling cannot run (the interpreter lock is released).
#pragma once

#include <string>

#include "platform/platform.h"

namespace tarnwick::platform {

// Whether the stream is a terminal, where a progress line may be redrawn.
bool is_terminal(Stream stream);

// The current working folder's path (empty when it cannot be read).
std::string current_folder();

// The last component of the current working folder's path.
std::string current_folder_name();

// Seconds from an arbitrary start that never goes back.
double monotonic_seconds();

// While it lives, SIGINT sets a flag instead of running the previous
// handler; the previous handler is put back when it goes. One at a time.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // Whether SIGINT arrived since the watch began.
    bool interrupted() const;

private:
    struct Saved;
    Saved* saved_;
};

}  // namespace tarnwick::platform
