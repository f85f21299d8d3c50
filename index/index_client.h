#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace index_client {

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

}  // namespace index_client
