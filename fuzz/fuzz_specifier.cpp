// A dependency specifier to the package name cut out of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "index/metadata.h"

namespace {
bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string specifier(reinterpret_cast<const char*>(data), size);
    std::string name = tarnwick::index::dependency_name(specifier);
    // The name is the longest prefix made only of name characters.
    if (specifier.compare(0, name.size(), name) != 0) __builtin_trap();
    for (char c : name)
        if (!name_character(c)) __builtin_trap();
    if (name.size() < specifier.size() && name_character(specifier[name.size()])) __builtin_trap();
    (void)tarnwick::index::marker_uses_extra(specifier);
    return 0;
}
