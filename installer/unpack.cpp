// Unpacking a wheel into the shared cache. Everything that can be checked
// from the archive's directory (member names, layout, link targets, RECORD)
// is checked before the first byte is written; the contents are then
// written to a staging folder, hashed as they stream, and the folder is
// renamed into place only when every hash matched.

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "installer/installer.h"
#include "index/zip_reader.h"
#include "installer/unpacked_tree.h"
#include "installer/wheel_parts.h"
#include "platform/filesystem.h"

namespace tarnwick::installer {

using namespace detail;
namespace fs = tarnwick::platform;

namespace {

struct Member {
    zip_uint64_t index = 0;
    std::string name;  // without a folder's trailing "/"
    bool folder = false;
    bool symlink = false;
    bool executable = false;
    zip_uint64_t size = 0;
    zip_uint64_t compressed_size = 0;
    zip_uint32_t crc = 0;
    bool deflated = false;
    // In an archive held in memory, where the member's deflated bytes lie,
    // so that they are inflated in place instead of being copied out first.
    const char* stored = nullptr;
};

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

// Where a wheel's bytes are read from: its file, or a buffer in memory (a
// download that was never written out). Each open gives a handle of its own,
// so that several threads can read one wheel.
struct ArchiveSource {
    std::string path;
    const std::string* bytes = nullptr;

    Archive open() const {
        if (!bytes) {
            int zip_error = 0;
            return Archive(zip_open(path.c_str(), ZIP_RDONLY, &zip_error));
        }
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
        zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
        if (source && !archive) zip_source_free(source);
        zip_error_fini(&error);
        return Archive(archive);
    }
};

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_folder(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Unix permission and type bits live in the upper half of the external
// attributes when the archive was made on a Unix-like system.
void read_unix_mode(zip_t* archive, Member& member) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) != 0) return;
    if (system != ZIP_OPSYS_UNIX) return;
    std::uint32_t mode = attributes >> 16;
    member.symlink = S_ISLNK(mode);
    member.executable = (mode & 0111) != 0;
}

Status read_members(zip_t* archive, const std::string& label, std::vector<Member>& members) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !stat.name)
            return {label + ": unreadable archive member #" + std::to_string(i)};
        Member member;
        member.index = static_cast<zip_uint64_t>(i);
        member.name = stat.name;
        member.size = stat.size;
        member.compressed_size = stat.comp_size;
        member.crc = stat.crc;
        member.deflated = stat.comp_method == ZIP_CM_DEFLATE;
        std::string problem = member_name_problem(member.name);
        if (!problem.empty()) return {label + ": unsafe member '" + member.name + "': " + problem};
        if (member.name.back() == '/') {
            member.folder = true;
            member.name.pop_back();
        }
        read_unix_mode(archive, member);
        members.push_back(std::move(member));
    }
    return {};
}

// For an archive held in memory: finds each deflated member's bytes through
// the central directory, read a second time beside libzip. A member whose
// entry does not agree with libzip's on name, sizes and CRC goes through
// libzip as before.
void locate_stored_bytes(const std::string& bytes, std::vector<Member>& members) {
    index::ArchivePiece whole{bytes, 0, bytes.size()};
    index::Fetched<index::DirectoryRead> directory = index::read_central_directory(whole);
    if (!directory.ok() || directory.value.needs_more || directory.value.entries.size() != members.size()) return;
    for (std::size_t i = 0; i < members.size(); ++i) {
        Member& member = members[i];
        const index::ZipEntry& entry = directory.value.entries[i];
        bool agrees = member.deflated && entry.method == ZIP_CM_DEFLATE && !member.folder && entry.name == member.name &&
                      entry.compressed_size == member.compressed_size && entry.uncompressed_size == member.size &&
                      entry.crc32 == member.crc;
        if (!agrees) continue;
        index::Fetched<index::StoredBytes> located = index::stored_bytes(entry, whole);
        if (located.ok() && !located.value.needs_more) member.stored = located.value.bytes.data();
    }
}

// Two members of one name, or a file (or link) that another member treats
// as a folder, would overwrite or write through each other.
Status check_unique_paths(const std::vector<Member>& members, const std::string& label) {
    std::set<std::string> files, folders;
    for (const Member& member : members) {
        if (member.folder) {
            folders.insert(member.name);
        } else if (!files.insert(member.name).second) {
            return {label + ": duplicate member '" + member.name + "'"};
        }
        for (std::string parent = parent_folder(member.name); !parent.empty();
             parent = parent_folder(parent))
            folders.insert(parent);
    }
    for (const std::string& file : files) {
        if (folders.count(file))
            return {label + ": member '" + file + "' is both a file and a folder"};
    }
    return {};
}

Status read_member_text(zip_t* archive, const Member& member, const std::string& label,
                        std::string& text) {
    zip_file_t* file = zip_fopen_index(archive, member.index, 0);
    if (!file) return {label + ": cannot read member '" + member.name + "'"};
    text.assign(member.size, '\0');
    zip_int64_t got = member.size ? zip_fread(file, &text[0], member.size) : 0;
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != member.size)
        return {label + ": cannot read member '" + member.name + "'"};
    return {};
}

// A link must stay inside the unpacked tree: relative, and not climbing
// above the tree's root from the link's own folder.
Status check_symlink(zip_t* archive, const Member& member, const std::string& label) {
    std::string target;
    Status read = read_member_text(archive, member, label, target);
    if (!read.ok()) return read;
    std::string resolved = normalize_path(join_path(parent_folder(member.name), target));
    if (target.empty() || target.front() == '/' || target.find('\\') != std::string::npos ||
        resolved == ".." || resolved.rfind("../", 0) == 0)
        return {label + ": link member '" + member.name + "' points outside the wheel ('" + target + "')"};
    return {};
}

struct Layout {
    std::string dist_info;  // folder name
    std::string name, version;
};

Status check_layout(const std::vector<Member>& members, const std::string& label, Layout& layout) {
    std::set<std::string> dist_infos;
    for (const Member& member : members) {
        std::string top = member.name.substr(0, member.name.find('/'));
        if (top.size() > 10 && top.compare(top.size() - 10, 10, ".dist-info") == 0 &&
            top != member.name)
            dist_infos.insert(top);
    }
    if (dist_infos.size() != 1)
        return {label + ": expected exactly one .dist-info folder, found " +
                std::to_string(dist_infos.size())};
    layout.dist_info = *dist_infos.begin();
    if (!split_name_version(layout.dist_info, ".dist-info", layout.name, layout.version))
        return {label + ": malformed folder name '" + layout.dist_info + "'"};
    std::string data = layout.name + "-" + layout.version + ".data";
    for (const Member& member : members) {
        std::string top = member.name.substr(0, member.name.find('/'));
        if (top.size() > 5 && top.compare(top.size() - 5, 5, ".data") == 0 && top != data &&
            top.find('-') != std::string::npos)
            return {label + ": unexpected data folder '" + top + "'"};
    }
    return {};
}

const Member* find_member(const std::vector<Member>& members, const std::string& name) {
    for (const Member& member : members)
        if (!member.folder && member.name == name) return &member;
    return nullptr;
}

bool is_record_signature(const std::string& name, const std::string& dist_info) {
    return name == dist_info + "/RECORD" || name == dist_info + "/RECORD.jws" ||
           name == dist_info + "/RECORD.p7s";
}

// Every file of the wheel must be listed in RECORD with a sha256, and every
// listed file must be in the wheel.
Status check_record_coverage(const std::vector<Member>& members,
                             const std::map<std::string, RecordEntry>& record,
                             const Layout& layout, const std::string& label) {
    std::set<std::string> present;
    for (const Member& member : members) {
        if (member.folder) continue;
        present.insert(member.name);
        if (is_record_signature(member.name, layout.dist_info)) continue;
        auto entry = record.find(member.name);
        if (entry == record.end())
            return {label + ": member '" + member.name + "' is not listed in RECORD"};
        if (entry->second.hash.rfind("sha256=", 0) != 0)
            return {label + ": RECORD has no sha256 for '" + member.name + "'"};
    }
    for (const auto& [path, entry] : record) {
        if (!present.count(path) && !(path.size() && path.back() == '/'))
            return {label + ": RECORD lists '" + path + "', which the wheel lacks"};
    }
    return {};
}

// Bytes whose room is kept when they shrink and is not zero-filled when
// they grow: every byte is written before it is read.
class Buffer {
public:
    void resize(std::size_t size) {
        if (size > capacity_) {
            capacity_ = std::max(size, capacity_ + capacity_ / 2);
            data_.reset(new char[capacity_]);
        }
        size_ = size;
    }
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Buffers reused across the members of a wheel, and across wheels when the
// caller keeps them.
struct Scratch {
    Buffer compressed;
    Buffer contents;
    libdeflate_decompressor* decompressor = nullptr;
    Scratch() : decompressor(libdeflate_alloc_decompressor()) {}
    ~Scratch() { libdeflate_free_decompressor(decompressor); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

// One scratch per thread that unpacks a wheel: the caller's first, then one
// for each helper thread of a large wheel. Kept, their buffers are already
// mapped when the next wheel comes.
struct UnpackBuffers::Parts {
    std::vector<std::unique_ptr<Scratch>> scratches;
};

namespace {

// A deflated member is inflated whole, from its raw bytes, by libdeflate
// (several times faster than zlib's streaming inflate).
Status inflate_member(zip_t* archive, const Member& member, Scratch& scratch,
                      const std::string& label) {
    const char* input = member.stored;
    if (!input) {
        zip_file_t* file = zip_fopen_index(archive, member.index, ZIP_FL_COMPRESSED);
        if (!file) return {label + ": cannot read member '" + member.name + "'"};
        scratch.compressed.resize(member.compressed_size);
        zip_int64_t got = member.compressed_size
                              ? zip_fread(file, scratch.compressed.data(), member.compressed_size)
                              : 0;
        zip_fclose(file);
        if (got < 0 || static_cast<zip_uint64_t>(got) != member.compressed_size)
            return {label + ": cannot read member '" + member.name + "'"};
        input = scratch.compressed.data();
    }
    scratch.contents.resize(member.size);
    std::size_t produced = 0;
    libdeflate_result result = libdeflate_deflate_decompress(
        scratch.decompressor, input, member.compressed_size,
        scratch.contents.data(), scratch.contents.size(), &produced);
    if (result != LIBDEFLATE_SUCCESS || produced != member.size)
        return {label + ": damaged archive member '" + member.name + "'"};
    return {};
}

// A stored (or otherwise compressed) member goes through libzip.
Status read_through_libzip(zip_t* archive, const Member& member, Scratch& scratch,
                           const std::string& label) {
    zip_file_t* file = zip_fopen_index(archive, member.index, 0);
    if (!file) return {label + ": cannot read member '" + member.name + "'"};
    scratch.contents.resize(member.size);
    zip_int64_t got = member.size ? zip_fread(file, scratch.contents.data(), member.size) : 0;
    char extra;
    bool longer = zip_fread(file, &extra, 1) > 0;
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != member.size || longer)
        return {label + ": damaged archive member '" + member.name + "'"};
    return {};
}

// Every member's CRC is checked here: the raw read bypasses libzip's check,
// and libzip does not check a stored member read to its exact length.
Status read_member_contents(zip_t* archive, const Member& member, Scratch& scratch,
                            const std::string& label) {
    Status read = member.deflated ? inflate_member(archive, member, scratch, label)
                                  : read_through_libzip(archive, member, scratch, label);
    if (!read.ok()) return read;
    if (libdeflate_crc32(0, scratch.contents.data(), scratch.contents.size()) != member.crc)
        return {label + ": damaged archive member '" + member.name + "'"};
    return {};
}

Status check_against_record(const Member& member, const std::string& digest, zip_uint64_t size,
                            const RecordEntry* expected, const std::string& label) {
    if (!expected) return {};
    if (record_hash(digest) != expected->hash)
        return {label + ": member '" + member.name + "' does not match its RECORD hash"};
    if (!expected->size.empty() && expected->size != std::to_string(size))
        return {label + ": member '" + member.name + "' does not match its RECORD size"};
    return {};
}

// Members up to this size are inflated whole in memory; larger ones (the
// shared libraries of GPU wheels reach gigabytes) are streamed.
constexpr zip_uint64_t kWholeMemberLimit = 64u << 20;

// Streams a large member to its file, hashing and checking its CRC on the
// way; a mismatch found at the end discards the whole staging folder.
Status stream_member(zip_t* archive, const Member& member, const std::string& destination,
                     const RecordEntry* expected, const std::string& label) {
    zip_file_t* file = zip_fopen_index(archive, member.index, 0);
    if (!file) return {label + ": cannot read member '" + member.name + "'"};
    fs::OutputFile out;
    fs::FsStatus status = fs::OutputFile::create(destination, member.executable ? 0755 : 0644, out);
    Sha256 hash;
    std::uint32_t crc = 0;
    zip_uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    bool damaged = false;
    while (status.ok()) {
        zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
        if (got < 0) damaged = true;
        if (got <= 0) break;
        if (expected) hash.update(buffer.data(), static_cast<std::size_t>(got));
        crc = libdeflate_crc32(crc, buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<zip_uint64_t>(got);
        status = out.write(buffer.data(), static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    if (status.ok()) status = out.close();
    if (!status.ok()) return {label + ": " + status.error};
    if (damaged || total != member.size || crc != member.crc)
        return {label + ": damaged archive member '" + member.name + "'"};
    return expected ? check_against_record(member, hash.digest(), total, expected, label) : Status{};
}

Status extract_member(zip_t* archive, const Member& member, const std::string& destination,
                      const RecordEntry* expected, Scratch& scratch, const std::string& label) {
    if (member.size > kWholeMemberLimit)
        return stream_member(archive, member, destination, expected, label);
    Status read = read_member_contents(archive, member, scratch, label);
    if (!read.ok()) return read;
    if (expected) {
        Sha256 hash;
        hash.update(scratch.contents.data(), scratch.contents.size());
        Status checked = check_against_record(member, hash.digest(), member.size, expected, label);
        if (!checked.ok()) return checked;
    }
    fs::OutputFile out;
    fs::FsStatus status = fs::OutputFile::create(destination, member.executable ? 0755 : 0644, out);
    if (status.ok()) status = out.write(scratch.contents.data(), scratch.contents.size());
    if (status.ok()) status = out.close();
    return status.ok() ? Status{} : Status{label + ": " + status.error};
}

Status extract_one(zip_t* archive, const Member& member, const std::map<std::string, RecordEntry>& record,
                   const Layout& layout, const std::string& staging, const std::string& label,
                   bool check_members, Scratch& scratch) {
    std::string destination = join_path(staging, member.name);
    if (member.symlink) {
        std::string target;
        Status read = read_member_text(archive, member, label, target);
        if (!read.ok()) return read;
        fs::FsStatus linked = fs::make_symlink(target, destination);
        return linked.ok() ? Status{} : Status{label + ": " + linked.error};
    }
    auto entry = record.find(member.name);
    const RecordEntry* expected =
        !check_members || is_record_signature(member.name, layout.dist_info) ? nullptr : &entry->second;
    return extract_member(archive, member, destination, expected, scratch, label);
}

// A wheel this large is unpacked by several threads, each with its own
// handle on the archive: the largest wheel of a set tends to arrive last,
// and inflating it on one thread would leave the other cores idle.
constexpr zip_uint64_t kBytesPerUnpackThread = 24u << 20;

// The files of a wheel split into groups of about equal size, the largest
// members first so that no group is left with one huge member at the end.
// A wheel of one group keeps the archive's order.
std::vector<std::vector<const Member*>> split_for_threads(const std::vector<Member>& members) {
    std::vector<const Member*> files;
    zip_uint64_t total = 0;
    for (const Member& member : members) {
        if (member.folder) continue;
        files.push_back(&member);
        total += member.size;
    }
    std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::size_t groups = std::min<std::size_t>(threads, static_cast<std::size_t>(total / kBytesPerUnpackThread) + 1);
    if (groups == 1) return {files};
    std::stable_sort(files.begin(), files.end(),
                     [](const Member* a, const Member* b) { return a->size > b->size; });
    std::vector<std::vector<const Member*>> split(groups);
    std::vector<zip_uint64_t> load(groups, 0);
    for (const Member* member : files) {
        std::size_t lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        split[lightest].push_back(member);
        load[lightest] += member->size;
    }
    return split;
}

// `check_members`: each member against its RECORD hash. A wheel whose own
// sha256 matched a lock is whole as its publisher made it, and its members'
// CRCs are still checked, so only wheels without that proof need the check.
Status extract_all(const ArchiveSource& source, zip_t* archive, const std::vector<Member>& members,
                   const std::map<std::string, RecordEntry>& record, const Layout& layout,
                   const std::string& staging, const std::string& label, bool check_members,
                   std::vector<std::unique_ptr<Scratch>>& scratches) {
    std::set<std::string> made;
    for (const Member& member : members) {
        std::string relative = member.folder ? member.name : parent_folder(member.name);
        if (relative.empty() || !made.insert(relative).second) continue;
        fs::FsStatus status = fs::make_directories(join_path(staging, relative));
        if (!status.ok()) return {label + ": " + status.error};
    }
    std::vector<std::vector<const Member*>> groups = split_for_threads(members);
    while (scratches.size() < std::max<std::size_t>(1, groups.size())) scratches.push_back(std::make_unique<Scratch>());
    std::vector<Status> outcomes(groups.size());
    std::atomic<bool> failed{false};
    auto run_group = [&](zip_t* handle, std::size_t group, Scratch& scratch) {
        for (const Member* member : groups[group]) {
            if (failed.load()) return;
            Status status = extract_one(handle, *member, record, layout, staging, label, check_members, scratch);
            if (!status.ok()) {
                outcomes[group] = status;
                failed.store(true);
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t group = 1; group < groups.size(); ++group) {
        helpers.emplace_back([&, group] {
            Archive own = source.open();
            if (!own) {
                outcomes[group] = {label + ": not a readable zip archive"};
                failed.store(true);
                return;
            }
            run_group(own.get(), group, *scratches[group]);
        });
    }
    if (!groups.empty()) run_group(archive, 0, *scratches[0]);
    for (std::thread& helper : helpers) helper.join();
    for (const Status& outcome : outcomes)
        if (!outcome.ok()) return outcome;
    return {};
}

Status check_wheel_version(zip_t* archive, const std::vector<Member>& members,
                           const Layout& layout, const std::string& label) {
    const Member* wheel = find_member(members, layout.dist_info + "/WHEEL");
    if (!wheel) return {label + ": " + layout.dist_info + "/WHEEL is missing"};
    std::string text;
    Status read = read_member_text(archive, *wheel, label, text);
    if (!read.ok()) return read;
    std::string version = header_value(text, "Wheel-Version");
    if (version.empty() || version.substr(0, version.find('.')) != "1")
        return {label + ": unsupported Wheel-Version '" + version + "'"};
    return {};
}

// Scripts must be executable once installed; setting the bit here lets the
// installer link them instead of copying them to change their mode.
void mark_scripts_executable(std::vector<Member>& members, const Layout& layout) {
    std::string scripts = layout.name + "-" + layout.version + ".data/scripts/";
    for (Member& member : members)
        if (member.name.rfind(scripts, 0) == 0) member.executable = true;
}

Status check_archive(zip_t* archive, const std::string& label, std::vector<Member>& members,
                     Layout& layout, std::map<std::string, RecordEntry>& record) {
    Status status = read_members(archive, label, members);
    if (status.ok()) status = check_unique_paths(members, label);
    if (status.ok()) status = check_layout(members, label, layout);
    if (status.ok()) status = check_wheel_version(archive, members, layout, label);
    if (!status.ok()) return status;
    for (const Member& member : members) {
        if (!member.symlink) continue;
        status = check_symlink(archive, member, label);
        if (!status.ok()) return status;
    }
    const Member* record_member = find_member(members, layout.dist_info + "/RECORD");
    if (!record_member) return {label + ": " + layout.dist_info + "/RECORD is missing"};
    std::string text, error;
    status = read_member_text(archive, *record_member, label, text);
    if (!status.ok()) return status;
    std::vector<RecordEntry> entries;
    if (!parse_record(text, entries, error)) return {label + ": " + error};
    for (RecordEntry& entry : entries) {
        std::string path = entry.path;
        record[path] = std::move(entry);
    }
    return check_record_coverage(members, record, layout, label);
}

std::string lower_case(const std::string& text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower;
}

std::string mismatch_message(const std::string& label, const std::string& expected,
                             const std::string& actual) {
    return label + ": sha256 mismatch (expected " + expected + ", got " + actual + ")";
}

// The cache entry of a wheel of that sha256, when it is there.
std::optional<Result<UnpackedWheel>> entry_in_cache(const std::string& store, const std::string& digest,
                                                    const std::string& label) {
    using R = Result<UnpackedWheel>;
    UnpackedWheel unpacked;
    unpacked.root = join_path(store, digest);
    unpacked.sha256 = digest;
    if (fs::file_info(unpacked.root).kind != fs::FileKind::directory) return std::nullopt;
    Status described = detail::describe_tree(unpacked.root, unpacked.name, unpacked.version);
    return described.ok() ? R::success(unpacked) : R::failure(label + ": " + described.error);
}

// Checks the archive, writes it to a staging folder and renames that into
// place as <store>/<digest>.
Result<UnpackedWheel> unpack_into_store(const ArchiveSource& source, const std::string& label,
                                        const std::string& store, const std::string& digest,
                                        bool check_members, UnpackBuffers* buffers) {
    using R = Result<UnpackedWheel>;
    UnpackedWheel unpacked;
    unpacked.root = join_path(store, digest);
    unpacked.sha256 = digest;
    const std::string entry = unpacked.root;
    Archive archive = source.open();
    if (!archive) return R::failure(label + ": not a readable zip archive");

    std::vector<Member> members;
    Layout layout;
    std::map<std::string, RecordEntry> record;
    Status checked = check_archive(archive.get(), label, members, layout, record);
    if (!checked.ok()) return R::failure(checked.error);
    mark_scripts_executable(members, layout);
    if (source.bytes) locate_stored_bytes(*source.bytes, members);

    fs::FsStatus made = fs::make_directories(store);
    if (!made.ok()) return R::failure(label + ": " + made.error);
    std::string staging;
    Status staged = detail::make_staging_folder(store, ".staging-", staging);
    if (!staged.ok()) return R::failure(label + ": " + staged.error);
    std::vector<std::unique_ptr<Scratch>> own_scratches;
    Status extracted = extract_all(source, archive.get(), members, record, layout, staging, label, check_members,
                                   buffers ? buffers->parts().scratches : own_scratches);
    if (!extracted.ok()) {
        fs::remove_tree(staging);
        return R::failure(extracted.error);
    }
    fs::FsStatus placed = fs::rename_path(staging, entry);
    if (!placed.ok()) {
        fs::remove_tree(staging);
        // Another process unpacked the same wheel first; its entry is whole.
        if (!fs::is_destination_taken(placed)) return R::failure(label + ": " + placed.error);
    }
    unpacked.name = layout.name;
    unpacked.version = layout.version;
    return R::success(unpacked);
}

}  // namespace

UnpackBuffers::UnpackBuffers() : parts_(std::make_unique<Parts>()) {}
UnpackBuffers::~UnpackBuffers() = default;

Result<std::string> file_sha256(const std::string& file) {
    Sha256 hash;
    fs::FsStatus read = fs::read_file_chunks(file, [&](const char* data, std::size_t size) {
        hash.update(data, size);
    });
    if (!read.ok()) return Result<std::string>::failure(read.error);
    return Result<std::string>::success(to_hex(hash.digest()));
}

Status verify_sha256(const std::string& file, const std::string& expected_hex) {
    Result<std::string> actual = file_sha256(file);
    if (!actual.ok()) return {actual.error};
    std::string expected = lower_case(expected_hex);
    if (*actual.value != expected) return {mismatch_message(base_name(file), expected, *actual.value)};
    return {};
}

bool has_unpacked_wheel(const std::string& cache_root, const std::string& sha256) {
    if (sha256.size() != 64) return false;
    for (char c : sha256)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return fs::is_directory(join_path(join_path(cache_root, "wheels-v1"), lower_case(sha256)));
}

Result<UnpackedWheel> unpack_wheel_to_cache(const std::string& wheel_file,
                                            const std::string& cache_root,
                                            const std::string& expected_sha256, bool hash_verified,
                                            UnpackBuffers* buffers) {
    using R = Result<UnpackedWheel>;
    const std::string label = base_name(wheel_file);
    const std::string store = join_path(cache_root, "wheels-v1");
    // A wheel whose expected hash names a cache entry was verified when it
    // was unpacked: the entry is used without reading the file again.
    std::string expected = lower_case(expected_sha256);
    if (!expected.empty()) {
        if (auto found = entry_in_cache(store, expected, label)) return *found;
    }
    // A file the caller already hashed on its way in is not read twice.
    bool trusted = hash_verified && !expected.empty();
    Result<std::string> digest = trusted ? Result<std::string>::success(expected) : file_sha256(wheel_file);
    if (!digest.ok()) return R::failure(label + ": " + digest.error);
    if (!expected.empty() && *digest.value != expected)
        return R::failure(mismatch_message(label, expected, *digest.value));
    if (auto found = entry_in_cache(store, *digest.value, label)) return *found;
    return unpack_into_store(ArchiveSource{wheel_file, nullptr}, label, store, *digest.value, !trusted, buffers);
}

Result<UnpackedWheel> unpack_wheel_bytes_to_cache(const std::string& bytes, const std::string& label,
                                                  const std::string& cache_root, const std::string& sha256,
                                                  UnpackBuffers* buffers) {
    const std::string store = join_path(cache_root, "wheels-v1");
    const std::string digest = lower_case(sha256);
    if (auto found = entry_in_cache(store, digest, label)) return *found;
    return unpack_into_store(ArchiveSource{label, &bytes}, label, store, digest, false, buffers);
}

}  // namespace tarnwick::installer
