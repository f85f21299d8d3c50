/*
 * Reads a ZIP archive's central directory and then one member, working from partial byte ranges of
 * the archive rather than the whole file. read_central_directory finds the end record, and the
 * ZIP64 records when fields are saturated, in a tail piece, then parses every entry.
 * find_wheel_metadata_entry picks the wheel's METADATA entry from those entries, stored_bytes
 * finds its data through its local header, and read_member inflates that data and checks its
 * CRC-32. Offsets in the archive are absolute and are turned into piece indexes by subtracting the
 * piece's offset. When a piece starts too late or ends too early, a step returns needs_more with
 * the absolute range to fetch, and the caller repeats that step with the new piece.
 */
#include "index/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "index/simple_api.h"

namespace tarnwick::index {

namespace {

// Record signatures of the ZIP format, compared against 32-bit little-endian reads.
constexpr std::uint32_t end_of_directory_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t directory_entry_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
// Lengths of the fixed part of each record, which comes before its variable-length name, extra and
// comment fields.
constexpr std::size_t end_of_directory_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t directory_entry_size = 46;
constexpr std::size_t local_header_size = 30;
// Members larger than this are not metadata; refusing them bounds memory.
constexpr std::uint64_t member_size_limit = std::uint64_t(64) << 20;

// Builds the value from the last byte down, so the byte at `at` ends up least significant: bytes
// 0x34 0x12 with width 2 give 0x1234. There is no bounds check, so callers must ensure that at +
// width lies within bytes.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}
std::uint16_t u16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(little_endian(b, at, 2)); }
std::uint32_t u32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(little_endian(b, at, 4)); }
std::uint64_t u64(std::string_view b, std::size_t at) { return little_endian(b, at, 8); }

// The end record sits in the last 22 bytes unless the archive has a comment
// (at most 65535 bytes): search backwards for its signature.
std::optional<std::size_t> find_end_record(std::string_view bytes) {
    // A piece shorter than one end record cannot contain one.
    if (bytes.size() < end_of_directory_size) return std::nullopt;
    std::size_t last = bytes.size() - end_of_directory_size;
    // The record can start no earlier than a maximal 65535-byte comment allows. For a 100000-byte
    // piece, last is 99978 and first is 34443.
    std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
    // Scans from last down to first inclusive. A candidate counts only if its comment length (at
    // +20) makes it end exactly at the piece's end, which skips signature bytes that happen to sit
    // inside a comment.
    for (std::size_t at = last + 1; at-- > first;)
        if (u32(bytes, at) == end_of_directory_signature &&
            at + end_of_directory_size + u16(bytes, at + 20) == bytes.size())
            return at;
    return std::nullopt;
}

// Absolute offset, byte size and entry count of the central directory.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

// Replaces the saturated fields of a ZIP64 entry from its extra field, in
// the order the format fixes: sizes, then offset.
void apply_zip64_extra(std::string_view extra, ZipEntry& entry) {
    // Walks the (id, length, data) blocks of the extra field. A block whose length runs past the
    // field stops the walk and leaves the entry unchanged.
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t id = u16(extra, at);
        std::uint16_t length = u16(extra, at + 2);
        std::size_t data = at + 4;
        if (data + length > extra.size()) return;
        // Only saturated fields appear in the ZIP64 block, so each take consumes the next 8 bytes
        // only for a field that needs it. If the block runs out, take leaves the remaining fields
        // at 0xFFFFFFFF.
        if (id == 0x0001) {
            std::size_t field = data;
            auto take = [&](std::uint64_t& target) {
                if (field + 8 > data + length) return;
                target = u64(extra, field);
                field += 8;
            };
            if (entry.uncompressed_size == 0xFFFFFFFF) take(entry.uncompressed_size);
            if (entry.compressed_size == 0xFFFFFFFF) take(entry.compressed_size);
            if (entry.local_header_offset == 0xFFFFFFFF) take(entry.local_header_offset);
            return;
        }
        at = data + length;
    }
}

// Negative window bits select raw deflate with no zlib header, which is how ZIP stores data. The
// output is sized to expected_size and filled in one Z_FINISH call. More data than expected leaves
// the stream unfinished, and less data fails the size check, so both are reported as damage.
Fetched<std::string> inflate_raw(std::string_view compressed, std::uint64_t expected_size) {
    std::string output(static_cast<std::size_t>(expected_size), '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Fetched<std::string>::failure("cannot start inflating");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    int status = inflate(&stream, Z_FINISH);
    std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != expected_size)
        return Fetched<std::string>::failure("damaged compressed data");
    return {std::move(output), {}};
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Fetched<DirectoryRead> read_central_directory(const ArchivePiece& tail) {
    using Result = Fetched<DirectoryRead>;
    std::string_view bytes = tail.bytes;
    auto end = find_end_record(bytes);
    if (!end) return Result::failure("no end of central directory record: not a ZIP archive");
    // The end record holds the total entry count at +10, the directory size at +12 and the
    // directory offset at +16.
    DirectoryPlace place{u32(bytes, *end + 16), u32(bytes, *end + 12), u16(bytes, *end + 10)};

    bool zip64 = place.offset == 0xFFFFFFFF || place.size == 0xFFFFFFFF || place.count == 0xFFFF;
    if (zip64) {
        // The ZIP64 locator sits directly before the end record, and holds the absolute offset of
        // the ZIP64 end record at +8.
        if (*end < zip64_locator_size || u32(bytes, *end - zip64_locator_size) != zip64_locator_signature)
            return Result::failure("ZIP64 archive without its locator");
        std::uint64_t record = u64(bytes, *end - zip64_locator_size + 8);
        // The ZIP64 end record lies before the piece, so the caller is asked for the archive from
        // that record to its end.
        if (record < tail.offset) return {{{}, true, record}, {}};
        std::size_t at = static_cast<std::size_t>(record - tail.offset);
        if (at + zip64_end_size > bytes.size() || u32(bytes, at) != zip64_end_signature)
            return Result::failure("damaged ZIP64 end of central directory record");
        // The ZIP64 end record holds the 64-bit count at +32, size at +40 and offset at +48.
        place = {u64(bytes, at + 48), u64(bytes, at + 40), u64(bytes, at + 32)};
    }
    // Compares against archive_size - size rather than summing offset + size, so the check cannot
    // overflow.
    if (place.size > tail.archive_size || place.offset > tail.archive_size - place.size)
        return Result::failure("central directory beyond the end of the archive");
    if (place.offset < tail.offset) return {{{}, true, place.offset}, {}};

    DirectoryRead read;
    std::size_t at = static_cast<std::size_t>(place.offset - tail.offset);
    std::size_t directory_end = at + static_cast<std::size_t>(place.size);
    if (directory_end > bytes.size()) return Result::failure("central directory beyond the piece read");
    // Capped at 2^20 so that a huge count in the end record does not reserve memory up front; the
    // count check below still applies.
    read.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(place.count, 1 << 20)));
    // Stops at the first non-entry signature. A directory cut short then fails the count
    // comparison below.
    while (at + directory_entry_size <= directory_end && u32(bytes, at) == directory_entry_signature) {
        ZipEntry entry;
        entry.method = u16(bytes, at + 10);
        entry.crc32 = u32(bytes, at + 16);
        entry.compressed_size = u32(bytes, at + 20);
        entry.uncompressed_size = u32(bytes, at + 24);
        std::size_t name_length = u16(bytes, at + 28);
        std::size_t extra_length = u16(bytes, at + 30);
        std::size_t comment_length = u16(bytes, at + 32);
        entry.local_header_offset = u32(bytes, at + 42);
        std::size_t name_at = at + directory_entry_size;
        std::size_t next = name_at + name_length + extra_length + comment_length;
        // An entry's name, extra and comment fields must all end inside the directory.
        if (next > directory_end) return Result::failure("damaged central directory entry");
        entry.name = std::string(bytes.substr(name_at, name_length));
        apply_zip64_extra(bytes.substr(name_at + name_length, extra_length), entry);
        read.entries.push_back(std::move(entry));
        at = next;
    }
    if (read.entries.size() != place.count)
        return Result::failure("central directory holds " + std::to_string(read.entries.size()) +
                               " entries, its end record says " + std::to_string(place.count));
    return {std::move(read), {}};
}

// Local header, plus the central name length (the local name is normally the same), plus 1024
// bytes for an unknown local extra field, plus the data. A 30-byte name with 2000 compressed bytes
// gives 30 + 30 + 1024 + 2000 = 3084.
std::uint64_t likely_member_span(const ZipEntry& entry) {
    return local_header_size + entry.name.size() + 1024 + entry.compressed_size;
}

Fetched<StoredBytes> stored_bytes(const ZipEntry& entry, const ArchivePiece& piece) {
    using Result = Fetched<StoredBytes>;
    // Every range request starts at the member's local header.
    auto need = [&](std::uint64_t length) { return Result{{{}, true, entry.local_header_offset, length}, {}}; };
    if (entry.local_header_offset < piece.offset) return need(likely_member_span(entry));
    std::uint64_t start = entry.local_header_offset - piece.offset;
    if (start + local_header_size > piece.bytes.size()) return need(likely_member_span(entry));
    std::size_t at = static_cast<std::size_t>(start);
    if (u32(piece.bytes, at) != local_header_signature) return Result::failure("damaged local header of " + entry.name);
    // The data starts after the local header's own name (+26) and extra (+28) lengths, which can
    // differ from those in the central directory.
    std::uint64_t data_at = start + local_header_size + u16(piece.bytes, at + 26) + u16(piece.bytes, at + 28);
    // The header has now been read, so the exact length from the header start to the end of the
    // data is known and requested.
    if (data_at + entry.compressed_size > piece.bytes.size())
        return need(data_at - start + entry.compressed_size);
    StoredBytes stored;
    // A view into piece.bytes, valid only while those bytes live.
    stored.bytes = piece.bytes.substr(static_cast<std::size_t>(data_at), static_cast<std::size_t>(entry.compressed_size));
    return {stored, {}};
}

Fetched<MemberRead> read_member(const ZipEntry& entry, const ArchivePiece& piece) {
    using Result = Fetched<MemberRead>;
    // Checked before locating anything, so an oversized member never triggers a fetch or
    // allocation.
    if (entry.uncompressed_size > member_size_limit || entry.compressed_size > member_size_limit)
        return Result::failure(entry.name + " is too large");
    Fetched<StoredBytes> located = stored_bytes(entry, piece);
    if (!located.ok()) return Result::failure(located.error);
    if (located.value.needs_more)
        return Result{{{}, true, located.value.need_from, located.value.need_length}, {}};
    std::string_view stored = located.value.bytes;
    MemberRead read;
    // Method 0 copies the bytes as they are and method 8 inflates them; any other method is
    // refused.
    if (entry.method == 0) {
        if (entry.compressed_size != entry.uncompressed_size)
            return Result::failure("stored member " + entry.name + " with two sizes");
        read.data = std::string(stored);
    } else if (entry.method == 8) {
        auto inflated = inflate_raw(stored, entry.uncompressed_size);
        if (!inflated.ok()) return Result::failure(entry.name + ": " + inflated.error);
        read.data = std::move(inflated.value);
    } else {
        return Result::failure(entry.name + " uses compression method " + std::to_string(entry.method));
    }
    // The CRC is computed over the uncompressed content, as ZIP records it.
    auto checksum = crc32(0L, reinterpret_cast<const Bytef*>(read.data.data()), static_cast<uInt>(read.data.size()));
    if (checksum != entry.crc32) return Result::failure(entry.name + " fails its CRC-32 check");
    return {std::move(read), {}};
}

const ZipEntry* find_wheel_metadata_entry(const std::vector<ZipEntry>& entries,
                                          const std::string& wheel_filename) {
    // A wheel is <name>-<version>(-<build>)?-<python>-<abi>-<platform>.whl.
    auto first_dash = wheel_filename.find('-');
    // The project name comes before the first dash and the version between the first and second
    // dashes.
    auto second_dash = first_dash == std::string::npos ? first_dash : wheel_filename.find('-', first_dash + 1);
    std::string wanted_name, wanted_version;
    // Without two dashes the wanted name and version stay empty, and only the single-candidate
    // fallback below can pick an entry.
    if (second_dash != std::string::npos) {
        wanted_name = normalize_project_name(wheel_filename.substr(0, first_dash));
        wanted_version = lowercase(wheel_filename.substr(first_dash + 1, second_dash - first_dash - 1));
    }
    const std::string suffix = ".dist-info/METADATA";
    const ZipEntry* only = nullptr;
    int candidates = 0;
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        // Skips names that do not end in the suffix, including the bare suffix with no folder.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string folder = name.substr(0, name.size() - suffix.size());
        // Only a .dist-info folder at the archive's top level counts.
        if (folder.find('/') != std::string::npos) continue;
        ++candidates;
        only = &entry;
        // The folder is split at its last dash. Its name goes through the same normalization as
        // the file name, and both versions are lowercased, so case differences do not block a
        // match.
        auto dash = folder.rfind('-');
        if (dash != std::string::npos && normalize_project_name(folder.substr(0, dash)) == wanted_name &&
            lowercase(folder.substr(dash + 1)) == wanted_version)
            return &entry;
    }
    // With no exact match, a single top-level candidate is used; none, or several, give null.
    return candidates == 1 ? only : nullptr;
}

}  // namespace tarnwick::index
