// A dependency specifier to the package name cut out of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "index/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string specifier(reinterpret_cast<const char*>(data), size);
    std::string name = index_client::dependency_name(specifier);
    // The name is a prefix of the specifier, holds none of the six ending
    // characters, and is followed by one of them unless it is the whole text.
    if (specifier.compare(0, name.size(), name) != 0) __builtin_trap();
    if (name.find_first_of(" (;><=") != std::string::npos) __builtin_trap();
    if (name.size() < specifier.size() &&
        std::string(" (;><=").find(specifier[name.size()]) == std::string::npos)
        __builtin_trap();
    return 0;
}
