// Pieces of the wheel format shared by unpacking and installing: hashes in
// RECORD's spelling, the RECORD file itself, metadata headers, dist-info
// folder names, member names and lexical path arithmetic.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "platform/paths.h"

namespace tarnwick::installer::detail {

// Incremental sha256 over OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string digest();  // 32 raw bytes; ends the computation

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string to_hex(const std::string& bytes);
std::string urlsafe_base64_unpadded(const std::string& bytes);

// "sha256=<urlsafe base64 without padding>" as RECORD spells a digest.
std::string record_hash(const std::string& digest);
std::string record_hash_of(const std::string& contents);

// RECORD is CSV: path, hash, size; fields may be quoted.
bool parse_record(const std::string& text, std::vector<RecordEntry>& entries, std::string& error);
std::string format_record(const std::vector<RecordEntry>& entries);

// The value of the first "Key: value" header line of an email-style
// metadata file (METADATA, WHEEL), or empty.
std::string header_value(const std::string& text, const std::string& key);

// Splits "<name>-<version>.dist-info" (or ".data"); false when malformed.
bool split_name_version(const std::string& folder, const std::string& suffix, std::string& name,
                        std::string& version);

// Why a wheel member name may not be unpacked, or empty when it is safe:
// relative, forward slashes only, no "." or ".." segments, no drive letter.
std::string member_name_problem(const std::string& name);

// Lexical path arithmetic on absolute, normalized paths; nothing here
// touches the file system.
std::string join_path(const std::string& base, const std::string& relative);
using platform::normalize_path;
std::string relative_path(const std::string& from_folder, const std::string& to);
bool path_within(const std::string& path, const std::string& folder);

}  // namespace tarnwick::installer::detail
