#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/session.h"

namespace tarnwick::core {

// Everything the workflows show on the console or ask of the user goes
// through one reporter, so that the components below stay silent and a
// host can add what it needs (flushing its own buffers, noticing Ctrl-C).
class Reporter {
public:
    virtual ~Reporter() = default;
    // One line on standard output or standard error.
    virtual void line(platform::Stream stream, const std::string& text) {
        platform::write_line(stream, text);
    }
    void out(const std::string& text) { line(platform::Stream::out, text); }
    void err(const std::string& text) { line(platform::Stream::err, text); }
    // A question without a line end.
    virtual void prompt(platform::Stream stream, const std::string& text) {
        platform::write_prompt(stream, text);
    }
    virtual std::optional<std::string> read_word() { return platform::read_console_word(); }
    virtual std::optional<int> read_number() { return platform::read_console_number(); }
    // Called before a workflow ends the process on purpose.
    virtual void before_exit() {}
    // Whether the user asked the running operation to stop.
    virtual bool interrupt_pending() { return false; }

    // A progress line on standard error, redrawn in place on a terminal and
    // not shown elsewhere (where the workflows print plain lines instead).
    virtual void status(const std::string& text) {
        if (!platform::is_terminal(platform::Stream::err)) return;
        platform::write_prompt(platform::Stream::err, "\r\033[2K" + text);
        status_shown_ = true;
    }
    virtual void clear_status() {
        if (!status_shown_) return;
        platform::write_prompt(platform::Stream::err, "\r\033[2K");
        status_shown_ = false;
    }

private:
    bool status_shown_ = false;
};

}  // namespace tarnwick::core
