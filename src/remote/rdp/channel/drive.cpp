/*
 * Serves a shared local folder to the server as a redirected drive. serve turns one request into
 * one completion message: it creates the DriveState on first use, handles reads itself, lets
 * handle dispatch the rest by major function, and answers protocol errors with a failure status
 * plus their text. Open files live in DriveState::files, entered by create and removed by
 * close_file; operations on them look up their id there. Remote paths pass through resolve_path,
 * which refuses those leading outside the canonical root. Deletion takes two steps, marked by
 * set_disposition and carried out at close.
 */
#include "remote/rdp/channel/drive.hpp"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/utf8_util.hpp"
#include "protocol/rdp/channel/utf16.hpp"

namespace velmora::rdp::drive {

namespace fs = std::filesystem;

namespace {

// Equal to 11644473600 seconds of 10000000 ticks each, the same offset system_time_of takes off
// again.
constexpr std::uint64_t kEpochFiletime = 116444736000000000ull;
constexpr std::uint32_t kFileDirectoryFile = 0x1;

std::string sys_error(int err) { return std::strerror(err); }

[[noreturn]] void fail_io(std::string_view what, int err) {
    fail(RdpError::Protocol, "{}: {}", what, sys_error(err));
}

Bytes u32_body(std::uint32_t v) {
    WriteCursor w;
    w.write_u32_le(v);
    return w.take();
}

// Four bytes and one byte, five in all; the write reply and the failed directory query reuse this
// layout with other meanings for the number.
Bytes create_body(std::uint32_t id, std::uint8_t information) {
    WriteCursor w;
    w.write_u32_le(id);
    w.write_u8(information);
    return w.take();
}

Bytes write_body(std::uint32_t length) { return create_body(length, 0); }
Bytes directory_failure_body() { return create_body(0, 0); }
Bytes five_zeros() { return Bytes(5, 0); }

// With follow unset a symbolic link is described itself, not its target. Any failure gives
// nullopt, whatever the cause.
std::optional<struct stat> stat_of(const fs::path& p, bool follow) {
    struct stat s {};
    int rc = follow ? ::stat(p.c_str(), &s) : ::lstat(p.c_str(), &s);
    if (rc != 0) return std::nullopt;
    return s;
}

// Bit 0x1 is set when nobody has write permission: mode 0444 gives 0x21, 0644 gives 0xA0 and a
// folder with 0755 gives 0x10. The mode bits decide, not whether this process could write.
std::uint32_t attributes_of(const struct stat& s) {
    bool writable = s.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH);
    if (S_ISDIR(s.st_mode)) return writable ? 0x10 : 0x11;
    return writable ? 0xA0 : 0x21;
}

std::uint64_t now_filetime() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return filetime_of(t);
}

// Turns 100 ns ticks back into a timespec: 116444736000000015 gives 0 seconds and 15 * 100 = 1500
// ns. Values before 1970, 0 among them, give nullopt, and the caller then leaves that time alone.
std::optional<struct timespec> system_time_of(std::uint64_t ft) {
    if (ft < kEpochFiletime) return std::nullopt;
    struct timespec t {};
    t.tv_sec = time_t(ft / 10000000 - 11644473600ull);
    t.tv_nsec = long(ft % 10000000 * 100);
    return t;
}

// Compares component by component, so /srv/shared is not inside /srv/share.
bool inside(const fs::path& root, const fs::path& p) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

// An error counts as being the root, so callers refuse to delete or rename a path they cannot
// resolve.
bool is_root(const DriveState& st, const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec || c == st.canonical_root;
}

// Opens or creates the named item and enters it under a new id. The fields are read in wire order,
// 64-bit values low word first, with the path last because its length comes just before it.
DriveReply create(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    ReadCursor c(req.data);
    std::uint32_t access = c.read_u32_le();
    std::uint64_t allocation = c.read_u32_le();
    allocation |= std::uint64_t(c.read_u32_le()) << 32;
    c.read_u32_le();
    c.read_u32_le();
    std::uint32_t disposition = c.read_u32_le();
    std::uint32_t options = c.read_u32_le();
    std::uint32_t path_len = c.read_u32_le();
    std::string remote = decode_utf16(c.read_slice(path_len));

    // Resolved before any file system change, so a refused path creates nothing.
    auto path = resolve_path(st, remote);
    if (!path) return {STATUS_ACCESS_DENIED, create_body(0, 0)};
    auto meta = stat_of(*path, true);
    bool want_dir = options & kFileDirectoryFile;
    bool is_dir = false;
    if (!meta) {
        // Dispositions 1 and 4 need an existing item, while 2 below demands that there is none.
        if (disposition == 1 || disposition == 4) return {STATUS_NO_SUCH_FILE, create_body(0, 0)};
        if (want_dir) {
            std::error_code ec;
            // Missing parent folders are made as well.
            fs::create_directories(*path, ec);
            if (ec) fail(RdpError::Protocol, "failed to create directory \"{}\": {}", path->string(), ec.message());
            is_dir = true;
        }
    } else {
        if (disposition == 2) return {STATUS_OBJECT_NAME_COLLISION, create_body(0, 0)};
        // An existing folder is served as a folder even when the request did not ask for one.
        is_dir = want_dir || S_ISDIR(meta->st_mode);
    }

    std::optional<OpenFile> file;
    if (!is_dir) {
        // Any bit of the mask asks for writing. The file is then opened for both directions,
        // because the same descriptor also answers reads.
        bool write = access & 0x50000006u;
        int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY);
        // Dispositions 1 and 4 go without O_CREAT, so a file that vanished since the check above
        // makes the open fail instead of coming back empty.
        bool creates = disposition == 0 || disposition == 2 || disposition == 3 || disposition == 5;
        if (creates) flags |= O_CREAT;
        // Without write access nothing is replaced: a missing file is made and
        // opened for reading.
        if (write && (disposition == 0 || disposition == 4 || disposition == 5)) flags |= O_TRUNC;
        // A named pipe or device in the share would block the open, and the
        // session reader with it: never wait, and serve regular files only.
        flags |= O_NONBLOCK | O_NOCTTY;
        int fd = ::open(path->c_str(), flags, 0666);
        if (fd < 0) return {STATUS_ACCESS_DENIED, create_body(0, 0)};
        // Taken over before the next check, so the early return closes the descriptor.
        file.emplace(fd);
        struct stat opened {};
        // Asked of the descriptor rather than the path, so the answer is about what was really
        // opened.
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return {STATUS_ACCESS_DENIED, create_body(0, 0)};
    }

    std::uint32_t id = st.next_file_id++;
    // The table has no entry yet: if this throws, the id is used up but no open file stays behind.
    if (file && allocation != 0 && ::ftruncate(file->fd(), off_t(allocation)) != 0)
        fail_io("failed to set file length", errno);
    DriveFile df;
    df.path = *path;
    df.file = std::move(file);
    df.is_dir = is_dir;
    st.files.insert_or_assign(id, std::move(df));
    // Disposition 3 reports 1, 5 reports 3 and the others report 0, decided by the request alone.
    std::uint8_t information = disposition == 3 ? 1 : disposition == 5 ? 3 : 0;
    return {STATUS_SUCCESS, create_body(id, information)};
}

DriveReply close_file(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    auto it = st.files.find(req.file_id);
    if (it == st.files.end()) return {STATUS_UNSUCCESSFUL, five_zeros()};
    // Taken out of the table first, so the id is gone whatever happens to the deletion.
    DriveFile f = std::move(it->second);
    st.files.erase(it);
    // The descriptor is closed before the path may be removed.
    f.file.reset();
    if (!f.delete_on_close) return {STATUS_SUCCESS, five_zeros()};
    // Never the root, never a recursive delete: a folder goes only when empty.
    if (is_root(st, f.path)) return {STATUS_UNSUCCESSFUL, five_zeros()};
    std::error_code ec;
    // An item that is already gone counts as deleted, because fs::remove then reports no error.
    fs::remove(f.path, ec);
    return {ec ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, five_zeros()};
}

// Appends the read's reply body (length, then data) to `out`, so a completion
// can take the file's bytes straight into its own buffer. A failing status
// appends nothing.
template <typename Buffer>
std::uint32_t read_file_into(DriveState& st, const rdpdr::DeviceIoRequest& req, Buffer& out) {
    ReadCursor c(req.data);
    std::uint32_t length = c.read_u32_le();
    std::uint64_t offset = c.read_u32_le();
    offset |= std::uint64_t(c.read_u32_le()) << 32;
    auto it = st.files.find(req.file_id);
    if (it == st.files.end() || !it->second.file) return STATUS_UNSUCCESSFUL;
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > std::uint64_t(INT64_MAX)) fail_io("failed to seek file", EINVAL);
    std::uint32_t want = std::min(length, kMaxRead);
    // Marks where the reply body starts; whatever the caller already put in the buffer, such as a
    // completion header, stays untouched.
    const std::size_t at = out.size();
    // Room for the largest answer is made at once and cut back to the bytes really read. want is
    // capped at kMaxRead, so a huge requested length cannot size the buffer.
    out.resize(at + 4 + want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(it->second.file->fd(), out.data() + at + 4 + got, want - got, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Restores the caller's buffer before the exception leaves.
            out.resize(at);
            fail_io("failed to read file", errno);
        }
        // End of file is no error: the reply carries fewer bytes, or none.
        if (n == 0) break;
        got += std::size_t(n);
    }
    out.resize(at + 4 + got);
    std::uint32_t g = std::uint32_t(got);
    // The length goes in little-endian once it is known: 258 bytes read give 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(g >> (8 * i));
    return STATUS_SUCCESS;
}

// Wraps the read for callers of handle; a failing status gets a body with length 0.
DriveReply read_file(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    Bytes body;
    std::uint32_t status = read_file_into(st, req, body);
    if (status != STATUS_SUCCESS) return {status, u32_body(0)};
    return {status, std::move(body)};
}

DriveReply write_file(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    ReadCursor c(req.data);
    std::uint32_t length = c.read_u32_le();
    std::uint64_t offset = c.read_u32_le();
    offset |= std::uint64_t(c.read_u32_le()) << 32;
    // The 20 bytes between the offset and the data are not used.
    c.skip(20);
    ByteView data = c.read_slice(length);
    auto it = st.files.find(req.file_id);
    if (it == st.files.end() || !it->second.file) return {STATUS_UNSUCCESSFUL, write_body(0)};
    if (offset > std::uint64_t(INT64_MAX)) fail_io("failed to seek file", EINVAL);
    std::size_t done = 0;
    while (done < data.size()) {
        // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped; the
        // reply can then report the full length.
        ssize_t n = ::pwrite(it->second.file->fd(), data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io("failed to write file", errno);
        }
        done += std::size_t(n);
    }
    return {STATUS_SUCCESS, write_body(length)};
}

DriveReply query_information(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    ReadCursor c(req.data);
    std::uint32_t cls = c.read_u32_le();
    auto it = st.files.find(req.file_id);
    if (it == st.files.end()) return {STATUS_UNSUCCESSFUL, u32_body(0)};
    // Looked up by path, since an entry for a folder has no descriptor.
    auto meta = stat_of(it->second.path, true);
    if (!meta) return {STATUS_UNSUCCESSFUL, u32_body(0)};
    std::uint32_t attrs = attributes_of(*meta);
    std::uint64_t mtime = filetime_of(meta->st_mtim);
    std::uint64_t size = std::uint64_t(meta->st_size);
    WriteCursor w;
    switch (cls) {
    case 4:
        // Each reply starts with the number of bytes that follow. Here that is four times of 8
        // bytes plus 4 for the attributes, 36; the modification time fills all four.
        w.write_u32_le(36);
        for (int i = 0; i < 4; ++i) {
            w.write_u32_le(std::uint32_t(mtime));
            w.write_u32_le(std::uint32_t(mtime >> 32));
        }
        w.write_u32_le(attrs);
        break;
    case 5:
        // Two sizes of 8 bytes, a count of 4 and two flags of 1 byte make 22.
        w.write_u32_le(22);
        for (int i = 0; i < 2; ++i) {
            w.write_u32_le(std::uint32_t(size));
            w.write_u32_le(std::uint32_t(size >> 32));
        }
        w.write_u32_le(1);
        w.write_u8(it->second.delete_on_close ? 1 : 0);
        w.write_u8(S_ISDIR(meta->st_mode) ? 1 : 0);
        break;
    case 35:
        w.write_u32_le(8);
        w.write_u32_le(attrs);
        w.write_u32_le(0);
        break;
    default:
        return {STATUS_UNSUCCESSFUL, u32_body(0)};
    }
    return {STATUS_SUCCESS, w.take()};
}

std::uint32_t set_basic_information(DriveFile& f, ReadCursor& c) {
    // The whole record is 8 + 8 + 8 + 12 = 36 bytes and is demanded before any of it is used.
    c.ensure(36);
    c.skip(8);
    std::uint64_t access = c.read_u32_le();
    access |= std::uint64_t(c.read_u32_le()) << 32;
    std::uint64_t write = c.read_u32_le();
    write |= std::uint64_t(c.read_u32_le()) << 32;
    c.skip(12);
    if (!f.file) return STATUS_SUCCESS;
    struct timespec times[2];
    auto a = system_time_of(access);
    auto m = system_time_of(write);
    // UTIME_OMIT keeps the file's present time, so a request carrying 0 for one time changes just
    // the other.
    times[0] = a ? *a : timespec{0, UTIME_OMIT};
    times[1] = m ? *m : timespec{0, UTIME_OMIT};
    return ::futimens(f.file->fd(), times) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

std::uint32_t set_rename_information(DriveState& st, DriveFile& f, ReadCursor& c) {
    std::uint8_t replace = c.read_u8();
    c.read_u8();
    std::uint32_t len = c.read_u32_le();
    std::string name = decode_utf16(c.read_slice(len));
    auto target = resolve_path(st, name);
    // The shared folder itself is neither moved nor replaced.
    if (!target || is_root(st, f.path) || is_root(st, *target)) return STATUS_ACCESS_DENIED;
    // Without the replace flag an existing target is a collision; with it, rename takes the
    // target's place.
    if (stat_of(*target, false) && replace == 0) return STATUS_OBJECT_NAME_COLLISION;
    f.file.reset();
    if (::rename(f.path.c_str(), target->c_str()) != 0) return STATUS_UNSUCCESSFUL;
    // Later queries and a delete at close go by this path, so it must follow the rename.
    f.path = *target;
    return STATUS_SUCCESS;
}

// Only marks the entry; close_file does the removal.
std::uint32_t set_disposition(DriveState& st, DriveFile& f) {
    if (is_root(st, f.path)) return STATUS_ACCESS_DENIED;
    // A link to a folder is seen as a link, so the emptiness check does not apply to it and its
    // target is left alone.
    auto meta = stat_of(f.path, false);
    if (meta && S_ISDIR(meta->st_mode)) {
        std::error_code ec;
        // A folder whose contents cannot be read is treated as not empty.
        if (!fs::is_empty(f.path, ec) || ec) return STATUS_DIRECTORY_NOT_EMPTY;
    }
    f.delete_on_close = true;
    return STATUS_SUCCESS;
}

// Applies one information class to an open entry. The reply repeats the length from the request,
// whatever the status.
DriveReply set_information(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    ReadCursor c(req.data);
    std::uint32_t cls = c.read_u32_le();
    std::uint32_t length = c.read_u32_le();
    c.skip(24);
    auto it = st.files.find(req.file_id);
    if (it == st.files.end()) return {STATUS_UNSUCCESSFUL, u32_body(length)};
    DriveFile& f = it->second;
    std::uint32_t status;
    switch (cls) {
    case 4:
        status = set_basic_information(f, c);
        break;
    case 10:
        status = set_rename_information(st, f, c);
        break;
    case 13:
        status = set_disposition(st, f);
        break;
    // Both classes set the file's length, cutting it or extending it with zeros.
    case 19:
    case 20: {
        std::uint64_t size = c.read_u32_le();
        size |= std::uint64_t(c.read_u32_le()) << 32;
        if (!f.file || size > std::uint64_t(INT64_MAX)) status = STATUS_UNSUCCESSFUL;
        else status = ::ftruncate(f.file->fd(), off_t(size)) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        break;
    }
    default:
        status = STATUS_NOT_SUPPORTED;
    }
    return {status, u32_body(length)};
}

// Reports the space of the file system that holds the shared folder, found as the deepest mount
// point containing it. With mounts / and /home, a root of /home/u/share matches both; /home has
// two components against one and wins. If nothing can be read the answer stays at 1 total and 0
// available.
std::pair<std::uint64_t, std::uint64_t> disk_space(const fs::path& root) {
    std::uint64_t total = 1, avail = 0;
    FILE* mounts = ::setmntent("/proc/self/mounts", "r");
    if (!mounts) return {total, avail};
    std::ptrdiff_t best = -1;
    struct mntent entry {};
    char buf[4096];
    while (::getmntent_r(mounts, &entry, buf, sizeof buf)) {
        fs::path mp(entry.mnt_dir);
        // The roles are turned round here: the share must lie inside the mount point.
        if (!inside(mp, root)) continue;
        auto depth = std::distance(mp.begin(), mp.end());
        if (depth <= best) continue;
        struct statvfs v {};
        if (::statvfs(entry.mnt_dir, &v) != 0) continue;
        best = depth;
        total = std::max<std::uint64_t>(1, std::uint64_t(v.f_blocks) * v.f_frsize);
        avail = std::uint64_t(v.f_bavail) * v.f_frsize;
    }
    ::endmntent(mounts);
    return {total, avail};
}

DriveReply query_volume(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    ReadCursor c(req.data);
    std::uint32_t cls = c.read_u32_le();
    // Falls back to the folder as given when it could not be resolved.
    auto [total, avail] = disk_space(st.canonical_root.empty() ? st.root : st.canonical_root);
    WriteCursor w;
    auto u64 = [&](std::uint64_t v) {
        w.write_u32_le(std::uint32_t(v));
        w.write_u32_le(std::uint32_t(v >> 32));
    };
    switch (cls) {
    case 1: {
        Bytes label = encode_utf16("velmora");
        // The fixed part is 8 + 4 + 4 + 1 = 17 bytes, and the label's bytes come on top.
        w.write_u32_le(std::uint32_t(17 + label.size()));
        u64(now_filetime());
        w.write_u32_le(0);
        w.write_u32_le(std::uint32_t(label.size()));
        w.write_u8(0);
        w.write_slice(label);
        break;
    }
    case 3:
        w.write_u32_le(24);
        // Space is counted in units of 4096 bytes, matching the 8 sectors of 512 bytes written
        // below: 1 GiB becomes 262144 units.
        u64(total / 4096);
        u64(avail / 4096);
        w.write_u32_le(8);
        w.write_u32_le(512);
        break;
    case 4:
        w.write_u32_le(8);
        w.write_u32_le(7);
        w.write_u32_le(0);
        break;
    case 5: {
        Bytes name = encode_utf16("NTFS");
        // Three numbers of 4 bytes make the fixed 12, followed by the name.
        w.write_u32_le(std::uint32_t(12 + name.size()));
        w.write_u32_le(7);
        w.write_u32_le(260);
        w.write_u32_le(std::uint32_t(name.size()));
        w.write_slice(name);
        break;
    }
    case 7:
        // Three counts of 8 bytes and two numbers of 4 make 32; the available space fills two of
        // the counts.
        w.write_u32_le(32);
        u64(total / 4096);
        u64(avail / 4096);
        u64(avail / 4096);
        w.write_u32_le(8);
        w.write_u32_le(512);
        break;
    default:
        return {STATUS_UNSUCCESSFUL, u32_body(0)};
    }
    return {STATUS_SUCCESS, w.take()};
}

// Writes the 64 bytes shared by classes 1, 2 and 3: 8 of zeros, 32 of times, 16 of sizes, 4 of
// attributes and 4 for the name length. The fixed sizes in query_directory rely on this sum.
void write_directory_common(WriteCursor& w, const DirectoryEntry& e, std::size_t name_bytes) {
    w.write_u32_le(0);
    w.write_u32_le(0);
    for (int i = 0; i < 4; ++i) {
        w.write_u32_le(std::uint32_t(e.last_write));
        w.write_u32_le(std::uint32_t(e.last_write >> 32));
    }
    for (int i = 0; i < 2; ++i) {
        w.write_u32_le(std::uint32_t(e.size));
        w.write_u32_le(std::uint32_t(e.size >> 32));
    }
    w.write_u32_le(e.attributes);
    w.write_u32_le(std::uint32_t(name_bytes));
}

// Returns one entry per request. The first request of a scan stores the full listing in the open
// entry and later ones step through it, so changes in the folder show up after a new initial
// request.
DriveReply query_directory(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    if (req.minor_function != 1) return {STATUS_NOT_SUPPORTED, u32_body(0)};
    ReadCursor c(req.data);
    std::uint32_t cls = c.read_u32_le();
    std::uint8_t initial = c.read_u8();
    std::uint32_t path_len = c.read_u32_le();
    c.skip(23);
    std::string query = decode_utf16(c.read_slice(path_len));
    auto it = st.files.find(req.file_id);
    if (it == st.files.end()) return {STATUS_UNSUCCESSFUL, directory_failure_body()};
    DriveFile& f = it->second;
    if (initial != 0) {
        auto list = list_entries(st, query);
        if (!list) return {STATUS_ACCESS_DENIED, directory_failure_body()};
        f.entries = std::move(*list);
        f.cursor = 0;
    }
    // An empty listing ends here on the first request, just as a finished one does later.
    if (f.cursor >= f.entries.size()) return {STATUS_NO_MORE_FILES, directory_failure_body()};
    const DirectoryEntry& e = f.entries[f.cursor++];
    Bytes name = encode_utf16(e.name);
    std::uint64_t fixed;
    switch (cls) {
    case 1: fixed = 64; break;
    // Class 2 adds 4 bytes to the common 64, and class 3 another 25, giving 93. These must agree
    // with what is written below.
    case 2: fixed = 68; break;
    case 3: fixed = 93; break;
    case 12: fixed = 12; break;
    default: return {STATUS_NOT_SUPPORTED, directory_failure_body()};
    }
    // The length field has 32 bits, so the sum is tested in 64 bits before it is narrowed.
    if (fixed + name.size() > 0xFFFFFFFFull) fail(RdpError::Protocol, "directory entry is too long");
    WriteCursor w;
    w.write_u32_le(std::uint32_t(fixed + name.size()));
    if (cls == 12) {
        w.write_u32_le(0);
        w.write_u32_le(0);
        w.write_u32_le(std::uint32_t(name.size()));
    } else {
        write_directory_common(w, e, name.size());
        if (cls >= 2) w.write_u32_le(0);
        if (cls == 3) w.write_zeros(1 + 24);
    }
    w.write_slice(name);
    return {STATUS_SUCCESS, w.take()};
}

// Empty pieces are dropped, so a leading or doubled separator means nothing: "\docs\\a" gives
// "docs" and "a", and a path starting with a separator still counts from the share's root.
std::vector<std::string_view> split_remote(std::string_view remote) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= remote.size(); ++i) {
        if (i == remote.size() || remote[i] == '\\' || remote[i] == '/') {
            if (i > start) pieces.push_back(remote.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

DirectoryEntry entry_of(std::string name, const struct stat& s) {
    return {std::move(name), std::uint64_t(s.st_size), filetime_of(s.st_mtim),
            attributes_of(s)};
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left with -1, so one object alone closes the descriptor.
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// A folder that is empty or cannot be resolved leaves canonical_root empty, and resolve_path then
// refuses all requests.
DriveState::DriveState(fs::path r) : root(std::move(r)) {
    std::error_code ec;
    if (!root.empty()) canonical_root = fs::canonical(root, ec);
    if (ec) canonical_root.clear();
}

// Works in whole seconds and drops the nanoseconds; times before 1970 become 0 instead of
// wrapping.
std::uint64_t filetime_of(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    return std::uint64_t(t.tv_sec) * 10000000ull + kEpochFiletime;
}

std::string decode_utf16(ByteView bytes) { return channel::utf16_to_utf8_lossy(bytes); }

Bytes encode_utf16(std::string_view text) {
    WriteCursor w;
    w.write_utf16_le(text);
    return w.take();
}

// Maps a remote path to a local one, or to nullopt when it must not be used. A path that does not
// exist yet is allowed, since create needs it.
std::optional<fs::path> resolve_path(const DriveState& st, std::string_view remote) {
    if (st.canonical_root.empty()) return std::nullopt;
    fs::path p = st.canonical_root;
    for (auto piece : split_remote(remote)) {
        if (piece == ".") continue;
        if (piece == "..") return std::nullopt;
        p /= fs::path(std::string(piece));
        // A dangling link does not resolve, so the check below cannot see
        // where it leads; creating through it would follow it anywhere.
        struct stat s {};
        if (::lstat(p.c_str(), &s) == 0 && S_ISLNK(s.st_mode) && ::stat(p.c_str(), &s) != 0) return std::nullopt;
    }
    // Symbolic links inside the share are followed; where they lead must
    // still be inside it.
    std::error_code ec;
    // weakly_canonical resolves the part that exists and keeps the missing tail, so new names can
    // be checked too.
    auto real = fs::weakly_canonical(p, ec);
    if (ec || !inside(st.canonical_root, real)) return std::nullopt;
    // The path is returned with its links unresolved, so a rename or delete acts on a link rather
    // than on its target.
    return p;
}

// Splits the query into a folder and a last piece used as pattern: "\docs\*" lists docs, and an
// empty query lists the root. nullopt means refused, while an empty list means nothing matched.
std::optional<std::vector<DirectoryEntry>> list_entries(const DriveState& st, std::string_view query) {
    auto pieces = split_remote(query);
    std::string pattern = "*";
    std::string folder_query;
    if (!pieces.empty()) {
        pattern = std::string(pieces.back());
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (i) folder_query += '\\';
            folder_query += pieces[i];
        }
    }
    if (pattern == "..") return std::nullopt;
    auto folder = resolve_path(st, folder_query);
    if (!folder) return std::nullopt;
    std::vector<DirectoryEntry> out;
    // These two patterns list the whole folder; other text is taken as an exact name, not as a
    // wildcard.
    if (pattern == "*" || pattern == "*.*") {
        std::uint64_t now = now_filetime();
        out.push_back({".", 0, now, 0x10});
        out.push_back({"..", 0, now, 0x10});
        std::error_code ec;
        fs::directory_iterator dir(*folder, ec);
        if (ec)
            fail(RdpError::Protocol, "failed to enumerate directory \"{}\": {}", folder->string(), ec.message());
        for (; dir != fs::directory_iterator(); dir.increment(ec)) {
            if (ec) break;
            // Links are described themselves here, so one with a missing target still appears. An
            // entry that vanished meanwhile is skipped.
            auto meta = stat_of(dir->path(), false);
            if (!meta) continue;
            out.push_back(entry_of(utf8_util::to_lossy(dir->path().filename().string()), *meta));
        }
        // A failed step also ends the loop, so the error is examined here and a partial listing is
        // not passed off as complete.
        if (ec) fail(RdpError::Protocol, "failed to enumerate directory \"{}\": {}", folder->string(), ec.message());
        return out;
    }
    if (pattern == ".") {
        if (auto meta = stat_of(*folder, true)) {
            auto e = entry_of(".", *meta);
            e.size = 0;
            out.push_back(std::move(e));
        }
        return out;
    }
    // An exact name: where it leads must be inside the share too.
    auto item = resolve_path(st, folder_query + "\\" + pattern);
    if (!item) return std::nullopt;
    if (auto meta = stat_of(*item, true)) out.push_back(entry_of(pattern, *meta));
    return out;
}

// Picks the operation by major function. Unknown functions throw, which serve turns into a failure
// completion.
DriveReply handle(DriveState& st, const rdpdr::DeviceIoRequest& req) {
    switch (req.major_function) {
    case 0: return create(st, req);
    case 2: return close_file(st, req);
    case 3: return read_file(st, req);
    case 4: return write_file(st, req);
    case 5: return query_information(st, req);
    case 6: return set_information(st, req);
    case 9: {
        auto it = st.files.find(req.file_id);
        if (it == st.files.end()) return {STATUS_UNSUCCESSFUL, {}};
        // A folder has no descriptor to flush and simply succeeds.
        if (it->second.file && ::fsync(it->second.file->fd()) != 0) fail_io("failed to flush file", errno);
        return {STATUS_SUCCESS, {}};
    }
    case 10: return query_volume(st, req);
    case 11: return {STATUS_NOT_SUPPORTED, u32_body(0)};
    case 12: return query_directory(st, req);
    case 14: return {STATUS_SUCCESS, u32_body(0)};
    case 16:
    case 17: return {STATUS_SUCCESS, five_zeros()};
    case 18:
        // The reply depends just on whether the id is open; no lock is taken on the file.
        return {st.files.count(req.file_id) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, five_zeros()};
    case 20: {
        ReadCursor c(req.data);
        c.read_u32_le();
        return {st.files.count(req.file_id) ? STATUS_NOT_SUPPORTED : STATUS_UNSUCCESSFUL, u32_body(0)};
    }
    case 21: {
        ReadCursor c(req.data);
        c.read_u32_le();
        std::uint32_t length = c.read_u32_le();
        c.skip(24);
        c.skip(length);
        return {STATUS_NOT_SUPPORTED, u32_body(length)};
    }
    default:
        fail(RdpError::Unsupported, "drive IRP not implemented: 0x{:08x}", req.major_function);
    }
}

// Answers one request. The second part of the result is the text of a protocol error, or nullopt
// when the operation ended with a plain status.
DriveCompletion serve(std::optional<DriveState>& drive, const std::optional<std::string>& folder,
                      const rdpdr::DeviceIoRequest& req) {
    // The header as rdpdr writes it, then the body.
    auto completion = [&](std::uint32_t status, ByteView body) {
        // The header is built with an empty body and the body appended after it, which lets a read
        // add its data later.
        const Bytes header = rdpdr::build_io_completion(req.device_id, req.completion_id, status, {});
        MessageBytes message;
        message.reserve(header.size() + body.size());
        message.assign(header.begin(), header.end());
        message.insert(message.end(), body.begin(), body.end());
        return message;
    };
    // No shared folder: an empty root would resolve in the working folder.
    if (!folder || folder->empty()) return {completion(STATUS_UNSUCCESSFUL, five_zeros()), std::nullopt};
    // Created on the first request and kept by the caller, so open files survive between calls; a
    // later change of folder has no effect while the state exists.
    if (!drive) drive.emplace(fs::path(*folder));
    try {
        if (req.major_function == 3) {
            // The data goes from the file straight into the completion.
            MessageBytes message = completion(STATUS_SUCCESS, {});
            std::uint32_t status = read_file_into(*drive, req, message);
            // The header already says success, so a failed read needs a freshly built message.
            if (status != STATUS_SUCCESS) return {completion(status, u32_body(0)), std::nullopt};
            return {std::move(message), std::nullopt};
        }
        auto reply = handle(*drive, req);
        return {completion(reply.status, reply.body), std::nullopt};
    } catch (const RdpProtocolError& e) {
        // The server still gets a completion for its id, so the request does not stay open on its
        // side.
        return {completion(STATUS_UNSUCCESSFUL, five_zeros()), e.message};
    }
}

}  // namespace velmora::rdp::drive
