// A wheel's bytes, read the way metadata is read from an index: the central
// directory from the last part of the archive (whole, then only its tail),
// then every member from the whole archive. Whatever the bytes, reading must
// stay in bounds and end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "index/zip_reader.h"

using namespace tarnwick::index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view archive(reinterpret_cast<const char*>(data), size);
    ArchivePiece whole{archive, 0, size};
    auto directory = read_central_directory(whole);
    if (directory.ok() && !directory.value.needs_more) {
        for (const auto& entry : directory.value.entries) {
            auto member = read_member(entry, whole);
            if (member.ok() && !member.value.needs_more && member.value.data.size() != entry.uncompressed_size)
                __builtin_trap();
        }
        find_wheel_metadata_entry(directory.value.entries, "demo_pkg-1.0-py3-none-any.whl");
    }
    // The same archive seen through a short tail, as after a range request.
    std::size_t tail = size / 2;
    ArchivePiece piece{archive.substr(size - tail), size - tail, size};
    auto partial = read_central_directory(piece);
    if (partial.ok() && partial.value.needs_more && partial.value.need_from >= piece.offset) __builtin_trap();
    return 0;
}
