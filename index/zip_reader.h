#pragma once

// Reading one member of a ZIP archive (a wheel) from pieces of it: the tail
// holds the directory, one more piece the member. Each step says which bytes
// it still needs, so the caller can fetch them with a range request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/transfer.h"

namespace tarnwick::index {

struct ZipEntry {
    std::string name;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
};

// Bytes of the archive from `offset` on, out of `archive_size` in all.
struct ArchivePiece {
    std::string_view bytes;
    std::uint64_t offset = 0;
    std::uint64_t archive_size = 0;
};

struct DirectoryRead {
    std::vector<ZipEntry> entries;
    // Non-zero when the piece starts too late: fetch the archive from
    // `need_from` to its end and read again.
    bool needs_more = false;
    std::uint64_t need_from = 0;
};

// The central directory, from a piece that ends where the archive ends.
// Handles ZIP64 archives and comments.
Fetched<DirectoryRead> read_central_directory(const ArchivePiece& tail);

struct MemberRead {
    std::string data;
    // When the piece lacks part of the member: fetch [need_from,
    // need_from + need_length) and read again with that piece.
    bool needs_more = false;
    std::uint64_t need_from = 0;
    std::uint64_t need_length = 0;
};

// The bytes a member probably spans, local header included; its local extra
// field's length is known only once the header is read, so some slack is
// added.
std::uint64_t likely_member_span(const ZipEntry& entry);

struct StoredBytes {
    std::string_view bytes;  // within the piece's bytes
    bool needs_more = false;
    std::uint64_t need_from = 0;
    std::uint64_t need_length = 0;
};

// The member's bytes as the archive stores them (deflated, or not), found
// through its local header; needs_more as for read_member.
Fetched<StoredBytes> stored_bytes(const ZipEntry& entry, const ArchivePiece& piece);

// The member's content, inflated and checked against its CRC-32.
Fetched<MemberRead> read_member(const ZipEntry& entry, const ArchivePiece& piece);

// The `<name>-<version>.dist-info/METADATA` entry of a wheel named
// `wheel_filename`; null when there is none.
const ZipEntry* find_wheel_metadata_entry(const std::vector<ZipEntry>& entries,
                                          const std::string& wheel_filename);

}  // namespace tarnwick::index
