#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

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
};

}  // namespace tarnwick::core
