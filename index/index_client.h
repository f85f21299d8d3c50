#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::index {

// One reply as it arrives: the body, and an error raised while storing it
// (running out of memory), kept until libcurl has returned.
struct ReplyBuffer {
    std::string body;
    void* handle = nullptr;  // the transfer, asked for the announced length
    bool sized = false;
    std::exception_ptr failure;
};

// libcurl's write function: appends every received chunk to the ReplyBuffer
// passed as write data and takes the whole chunk. An error while appending
// must not unwind through libcurl's C frames: it is kept in the buffer and
// the chunk is refused, which stops the transfer; the caller raises it again
// once the handle is cleaned up.
std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* reply);

// The outcome of one GET request. `failure` is libcurl's description of a
// transfer that did not complete ("" when it did); `interrupted` says the
// caller's interrupt check stopped it.
struct Reply {
    std::string body;
    long http_status = 0;
    bool started = true;  // false when no transfer handle could be made
    std::string failure;
    bool interrupted = false;
};

struct ClientSettings {
    long stall_seconds = 30;
    // Asked during transfers; true stops the transfer.
    std::function<bool()> interrupt_pending;
};

// Requests to the index. Connections, name lookups and TLS sessions are
// shared by every request of one client, so consecutive lookups skip the
// handshake.
class Client {
public:
    explicit Client(ClientSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply get(const std::string& url);

private:
    struct Share;
    ClientSettings settings_;
    std::unique_ptr<Share> share_;
};

}  // namespace tarnwick::index
