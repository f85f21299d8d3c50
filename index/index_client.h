#pragma once

#include <cstddef>

namespace index_client {

// libcurl's write function: appends every received chunk to the reply string
// passed as write data and always takes the whole chunk.
std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* reply);

}  // namespace index_client
