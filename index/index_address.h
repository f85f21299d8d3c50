#pragma once

#include <string>

namespace tarnwick::index {

// The package index's scheme and host without a trailing slash: the address
// fixed at build time, unless TARNWICK_INDEX_URL is set and not empty.
std::string index_base_url();

// The metadata document's address of one package. Every byte of the name
// outside A-Z a-z 0-9 - . _ ~ is percent-encoded, so a name can never
// reach another path, a query or a fragment.
std::string metadata_address(const std::string& name);

// The window in seconds over which a transfer must average 1,000 bytes per
// second: TARNWICK_HTTP_TIMEOUT when it holds a positive whole number (at
// most 2,000,000), else 30. A set value that is not such a number is kept in
// `ignored`, so that the caller can name it.
struct StallWindow {
    long seconds = 30;
    std::string ignored;
};
StallWindow stall_window();

}  // namespace tarnwick::index
