#include "base/db/log_vfs.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <sqlite3.h>

namespace velmora::db {

namespace {

// SQLite writes its log one frame at a time, a 24-byte header and a page, and
// a checkpoint copies those pages into the database one at a time: two system
// calls a page in the log and one in the database, 30,000 for 40 MiB. The
// writes are held here instead and handed on in a few large ones before
// anything can read them: when the file is synced, read there, resized or
// closed, when the database's locks or shared index change (so no other
// connection learns of a frame not yet in the file), when a checkpoint ends
// its copy, or when this much is held.
constexpr sqlite3_int64 kHeldBytes = 1 << 20;
// The default VFS writes less than 128 KiB per call (it masks larger sizes).
constexpr sqlite3_int64 kWriteBytes = 64 << 10;

// The held writes' buffer is mapped rather than allocated, so that its pages
// past the first kWriteBytes can be given back once a large run of writes is
// out: a burst (the new database's schema) otherwise left a mebibyte per log
// resident for the life of the process. Small commits keep reusing the first.
struct Unmap {
    void operator()(char* p) const noexcept { ::munmap(p, kHeldBytes); }
};
using Held = std::unique_ptr<char[], Unmap>;

Held map_held() noexcept {
    void* p = ::mmap(nullptr, kHeldBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return Held(p == MAP_FAILED ? nullptr : static_cast<char*>(p));
}

sqlite3_vfs* base_vfs() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

// What SQLite allocates for a database or log file of this VFS: the header it
// calls through, then the default VFS's own file.
struct File {
    sqlite3_file head;
    sqlite3_file* base;
    // A log holds its writes while its database is known; a database while a
    // checkpoint copies pages into it.
    bool holding;
    Held held;
    sqlite3_int64 start;
    sqlite3_int64 size;
    // A database's open log, and a log's database.
    File* log;
    File* db;
};

constexpr int kHeaderBytes = static_cast<int>((sizeof(File) + 15) / 16 * 16);

File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
sqlite3_file* base_of(sqlite3_file* f) { return file_of(f).base; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *base_of(f)->pMethods; }

int flush(File& file) {
    const auto n = file.size;
    file.size = 0;
    for (sqlite3_int64 done = 0; done < n; done += kWriteBytes) {
        const int part = static_cast<int>(std::min(kWriteBytes, n - done));
        if (const int rc = file.base->pMethods->xWrite(file.base, file.held.get() + done, part, file.start + done);
            rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// A flush at the end of a run of writes (a sync, lock or index change, not a
// full buffer that fills again at once) gives back what the run spread over.
int settle(File& file) {
    const auto n = file.size;
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    if (n > kWriteBytes) {
        const auto page = ::sysconf(_SC_PAGESIZE);
        const auto end = (n + page - 1) / page * page;
        ::madvise(file.held.get() + kWriteBytes, static_cast<std::size_t>(end - kWriteBytes), MADV_DONTNEED);
    }
    return SQLITE_OK;
}

int flush_file(sqlite3_file* f) { return settle(file_of(f)); }

// A database's own writes and its log's.
int flush_both(sqlite3_file* f) {
    auto& db = file_of(f);
    if (const int rc = settle(db); rc != SQLITE_OK) return rc;
    return db.log ? settle(*db.log) : SQLITE_OK;
}

// The same method of the default VFS's file, after `Before` succeeded.
template <auto Method, int (*Before)(sqlite3_file*), class... A>
int forward(sqlite3_file* f, A... a) {
    if constexpr (Before != nullptr) {
        if (const int rc = Before(f); rc != SQLITE_OK) return rc;
    }
    return (io(f).*Method)(base_of(f), a...);
}

int read_file(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
    auto& file = file_of(f);
    if (file.size > 0 && offset < file.start + file.size && offset + n > file.start) {
        if (offset >= file.start && offset + n <= file.start + file.size) {
            std::memcpy(out, file.held.get() + (offset - file.start), static_cast<std::size_t>(n));
            return SQLITE_OK;
        }
        if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    }
    return io(f).xRead(file.base, out, n, offset);
}

int write_file(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    auto& file = file_of(f);
    const bool joins = file.size > 0 && offset >= file.start && offset <= file.start + file.size;
    if (joins && offset + n - file.start <= kHeldBytes) {
        std::memcpy(file.held.get() + (offset - file.start), data, static_cast<std::size_t>(n));
        file.size = std::max(file.size, offset + n - file.start);
        return SQLITE_OK;
    }
    // A frame rewritten behind the held ones: the order of writes that do not
    // overlap is of no matter.
    if (file.size > 0 && offset + n <= file.start) return io(f).xWrite(file.base, data, n, offset);
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    if (!file.holding || n >= kWriteBytes) return io(f).xWrite(file.base, data, n, offset);
    // Only the pages a connection writes become resident.
    if (!file.held) file.held = map_held();
    if (!file.held) return io(f).xWrite(file.base, data, n, offset);
    std::memcpy(file.held.get(), data, static_cast<std::size_t>(n));
    file.start = offset;
    file.size = n;
    return SQLITE_OK;
}

int close_file(sqlite3_file* f) {
    auto& file = file_of(f);
    int rc = flush(file);
    if (file.db) file.db->log = nullptr;
    if (file.log) {
        // A log outliving its database writes through.
        if (const int log_rc = flush(*file.log); rc == SQLITE_OK) rc = log_rc;
        file.log->db = nullptr;
        file.log->holding = false;
    }
    const int closed = io(f).xClose(file.base);
    file.~File();
    return rc != SQLITE_OK ? rc : closed;
}

int check_reserved(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(base_of(f), out); }
int sector_size(sqlite3_file* f) { return io(f).xSectorSize(base_of(f)); }
int device_characteristics(sqlite3_file* f) { return io(f).xDeviceCharacteristics(base_of(f)); }

const sqlite3_io_methods kLogMethods = {
    1,
    close_file,
    read_file,
    write_file,
    forward<&sqlite3_io_methods::xTruncate, flush_file, sqlite3_int64>,
    forward<&sqlite3_io_methods::xSync, flush_file, int>,
    forward<&sqlite3_io_methods::xFileSize, flush_file, sqlite3_int64*>,
    forward<&sqlite3_io_methods::xLock, flush_file, int>,
    forward<&sqlite3_io_methods::xUnlock, flush_file, int>,
    check_reserved,
    forward<&sqlite3_io_methods::xFileControl, flush_file, int, void*>,
    sector_size,
    device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A checkpoint's copy: its pages are read by no one before the shared index
// records them as copied, which comes after its end.
int db_file_control(sqlite3_file* f, int op, void* arg) {
    if (const int rc = flush_both(f); rc != SQLITE_OK) return rc;
    if (op == SQLITE_FCNTL_CKPT_START) file_of(f).holding = true;
    if (op == SQLITE_FCNTL_CKPT_DONE) file_of(f).holding = false;
    return io(f).xFileControl(base_of(f), op, arg);
}

// Between the two copies of the index header a commit writes: its frames are
// in the file before readers can see the second.
void db_shm_barrier(sqlite3_file* f) {
    flush_both(f);
    io(f).xShmBarrier(base_of(f));
}

const sqlite3_io_methods kDbMethods = {
    3,
    close_file,
    read_file,
    write_file,
    forward<&sqlite3_io_methods::xTruncate, flush_both, sqlite3_int64>,
    forward<&sqlite3_io_methods::xSync, flush_both, int>,
    forward<&sqlite3_io_methods::xFileSize, flush_both, sqlite3_int64*>,
    forward<&sqlite3_io_methods::xLock, flush_both, int>,
    forward<&sqlite3_io_methods::xUnlock, flush_both, int>,
    check_reserved,
    db_file_control,
    sector_size,
    device_characteristics,
    forward<&sqlite3_io_methods::xShmMap, nullptr, int, int, int, void volatile**>,
    forward<&sqlite3_io_methods::xShmLock, flush_both, int, int, int>,
    db_shm_barrier,
    forward<&sqlite3_io_methods::xShmUnmap, flush_both, int>,
    forward<&sqlite3_io_methods::xFetch, flush_both, sqlite3_int64, int, void**>,
    forward<&sqlite3_io_methods::xUnfetch, nullptr, sqlite3_int64, void*>,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* base = base_vfs();
    const bool log = flags & SQLITE_OPEN_WAL;
    // Journals and temporary files: the default VFS's own file, in place.
    if (!log && !(flags & SQLITE_OPEN_MAIN_DB)) return base->xOpen(base, name, f, flags, out_flags);
    auto* file = new (f) File{};
    file->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderBytes);
    if (const int rc = base->xOpen(base, name, file->base, flags, out_flags); rc != SQLITE_OK) {
        file->~File();
        f->pMethods = nullptr;
        return rc;
    }
    f->pMethods = log ? &kLogMethods : &kDbMethods;
    if (!log) return SQLITE_OK;
    auto* owner = sqlite3_database_file_object(name);
    if (owner && owner->pMethods == &kDbMethods) {
        file->db = &file_of(owner);
        file->db->log = file;
        file->holding = true;
    }
    return SQLITE_OK;
}

// Everything but opening is the default VFS's.
template <auto Method, class R, class... A>
R pass(sqlite3_vfs*, A... a) {
    return (base_vfs()->*Method)(base_vfs(), a...);
}

sqlite3_vfs make_vfs() {
    sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = kHeaderBytes + base_vfs()->szOsFile;
    v.mxPathname = base_vfs()->mxPathname;
    v.zName = "velmora-log-buffering";
    v.xOpen = open_file;
    v.xDelete = pass<&sqlite3_vfs::xDelete, int, const char*, int>;
    v.xAccess = pass<&sqlite3_vfs::xAccess, int, const char*, int, int*>;
    v.xFullPathname = pass<&sqlite3_vfs::xFullPathname, int, const char*, int, char*>;
    v.xDlOpen = pass<&sqlite3_vfs::xDlOpen, void*, const char*>;
    v.xDlError = pass<&sqlite3_vfs::xDlError, void, int, char*>;
    v.xDlSym = pass<&sqlite3_vfs::xDlSym, void (*)(void), void*, const char*>;
    v.xDlClose = pass<&sqlite3_vfs::xDlClose, void, void*>;
    v.xRandomness = pass<&sqlite3_vfs::xRandomness, int, int, char*>;
    v.xSleep = pass<&sqlite3_vfs::xSleep, int, int>;
    v.xCurrentTime = pass<&sqlite3_vfs::xCurrentTime, int, double*>;
    v.xGetLastError = pass<&sqlite3_vfs::xGetLastError, int, int, char*>;
    v.xCurrentTimeInt64 = pass<&sqlite3_vfs::xCurrentTimeInt64, int, sqlite3_int64*>;
    return v;
}

}  // namespace

const char* log_buffering_vfs() {
    static sqlite3_vfs vfs = make_vfs();
    static const int registered = sqlite3_vfs_register(&vfs, 0);
    (void)registered;
    return vfs.zName;
}

}  // namespace velmora::db
