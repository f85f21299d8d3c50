// Helpers shared by the platform's own files (not part of its interface).
#pragma once

#include <cstddef>

namespace tarnwick::platform::detail {

// Writes all of `data`: write() may take less than asked, and a signal may
// interrupt it.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace tarnwick::platform::detail
