#include "base/db/log_vfs.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <sqlite3.h>

namespace velmora::db {

namespace {

// SQLite appends to its log one frame at a time, a 24-byte header and a page:
// two system calls a page, 20,000 for 40 MiB. A connection's frames are kept
// here instead and written in a few large writes when the log is synced, read
// there, resized or closed, when the database's locks or shared index change
// (so no other connection can learn of a frame not yet in the file), or when
// this much is held.
constexpr sqlite3_int64 kBufferBytes = 1 << 20;
// The default VFS writes less than 128 KiB per call (it masks larger sizes).
constexpr sqlite3_int64 kWriteBytes = 64 << 10;

sqlite3_vfs* base_vfs() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

struct LogFile;

// What SQLite allocates for a database or log file of this VFS: the header it
// calls through, then the default VFS's own file.
struct File {
    sqlite3_file head;
    sqlite3_file* base;
    // A database's open log, handed on before the locks or index change.
    LogFile* log;
};

struct LogFile : File {
    // Its database; frames are gathered only while it is known.
    File* db;
    std::unique_ptr<char[]> buffer;
    sqlite3_int64 start;
    sqlite3_int64 size;
};

constexpr int kHeaderBytes = static_cast<int>((sizeof(LogFile) + 15) / 16 * 16);

File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
LogFile& log_of(sqlite3_file* f) { return static_cast<LogFile&>(file_of(f)); }
sqlite3_file* base_of(sqlite3_file* f) { return file_of(f).base; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *base_of(f)->pMethods; }

int flush(LogFile& log) {
    const auto n = log.size;
    log.size = 0;
    for (sqlite3_int64 done = 0; done < n; done += kWriteBytes) {
        const int part = static_cast<int>(std::min(kWriteBytes, n - done));
        if (const int rc = log.base->pMethods->xWrite(log.base, log.buffer.get() + done, part, log.start + done);
            rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

int flush_log_of(sqlite3_file* db) {
    auto* log = file_of(db).log;
    return log ? flush(*log) : SQLITE_OK;
}

// The same method of the default VFS's file, after `before` succeeded.
template <auto Method, int (*Before)(sqlite3_file*) = nullptr, class... A>
int forward(sqlite3_file* f, A... a) {
    if constexpr (Before != nullptr) {
        if (const int rc = Before(f); rc != SQLITE_OK) return rc;
    }
    return (io(f).*Method)(base_of(f), a...);
}

int flush_log(sqlite3_file* f) { return flush(log_of(f)); }

// The log's methods.

int log_close(sqlite3_file* f) {
    auto& log = log_of(f);
    const int rc = flush(log);
    if (log.db) log.db->log = nullptr;
    const int closed = io(f).xClose(log.base);
    log.~LogFile();
    return rc != SQLITE_OK ? rc : closed;
}

int log_read(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
    auto& log = log_of(f);
    if (log.size > 0 && offset < log.start + log.size && offset + n > log.start) {
        if (offset >= log.start && offset + n <= log.start + log.size) {
            std::memcpy(out, log.buffer.get() + (offset - log.start), static_cast<std::size_t>(n));
            return SQLITE_OK;
        }
        if (const int rc = flush(log); rc != SQLITE_OK) return rc;
    }
    return io(f).xRead(log.base, out, n, offset);
}

int log_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    auto& log = log_of(f);
    const bool joins = log.size > 0 && offset >= log.start && offset <= log.start + log.size;
    if (joins && offset + n - log.start <= kBufferBytes) {
        std::memcpy(log.buffer.get() + (offset - log.start), data, static_cast<std::size_t>(n));
        log.size = std::max(log.size, offset + n - log.start);
        return SQLITE_OK;
    }
    // A frame rewritten behind the held ones: the order of writes that do not
    // overlap is of no matter.
    if (log.size > 0 && offset + n <= log.start) return io(f).xWrite(log.base, data, n, offset);
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
    if (!log.db || n >= kWriteBytes) return io(f).xWrite(log.base, data, n, offset);
    if (!log.buffer) log.buffer = std::make_unique<char[]>(kBufferBytes);
    std::memcpy(log.buffer.get(), data, static_cast<std::size_t>(n));
    log.start = offset;
    log.size = n;
    return SQLITE_OK;
}

int check_reserved(sqlite3_file* f, int* out) { return forward<&sqlite3_io_methods::xCheckReservedLock>(f, out); }
int sector_size(sqlite3_file* f) { return io(f).xSectorSize(base_of(f)); }
int device_characteristics(sqlite3_file* f) { return io(f).xDeviceCharacteristics(base_of(f)); }

const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    log_write,
    forward<&sqlite3_io_methods::xTruncate, flush_log, sqlite3_int64>,
    forward<&sqlite3_io_methods::xSync, flush_log, int>,
    forward<&sqlite3_io_methods::xFileSize, flush_log, sqlite3_int64*>,
    forward<&sqlite3_io_methods::xLock, flush_log, int>,
    forward<&sqlite3_io_methods::xUnlock, flush_log, int>,
    check_reserved,
    forward<&sqlite3_io_methods::xFileControl, flush_log, int, void*>,
    sector_size,
    device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The database's methods: the default VFS's, the log's frames written first
// wherever other connections could come to read them.

int db_close(sqlite3_file* f) {
    auto& db = file_of(f);
    if (db.log) db.log->db = nullptr;
    return io(f).xClose(db.base);
}

// Between the two copies of the index header a commit writes: its frames are
// in the file before readers can see the second.
void db_shm_barrier(sqlite3_file* f) {
    flush_log_of(f);
    io(f).xShmBarrier(base_of(f));
}

const sqlite3_io_methods kDbMethods = {
    3,
    db_close,
    forward<&sqlite3_io_methods::xRead, nullptr, void*, int, sqlite3_int64>,
    forward<&sqlite3_io_methods::xWrite, nullptr, const void*, int, sqlite3_int64>,
    forward<&sqlite3_io_methods::xTruncate, nullptr, sqlite3_int64>,
    forward<&sqlite3_io_methods::xSync, nullptr, int>,
    forward<&sqlite3_io_methods::xFileSize, nullptr, sqlite3_int64*>,
    forward<&sqlite3_io_methods::xLock, flush_log_of, int>,
    forward<&sqlite3_io_methods::xUnlock, flush_log_of, int>,
    check_reserved,
    forward<&sqlite3_io_methods::xFileControl, nullptr, int, void*>,
    sector_size,
    device_characteristics,
    forward<&sqlite3_io_methods::xShmMap, nullptr, int, int, int, void volatile**>,
    forward<&sqlite3_io_methods::xShmLock, flush_log_of, int, int, int>,
    db_shm_barrier,
    forward<&sqlite3_io_methods::xShmUnmap, nullptr, int>,
    forward<&sqlite3_io_methods::xFetch, nullptr, sqlite3_int64, int, void**>,
    forward<&sqlite3_io_methods::xUnfetch, nullptr, sqlite3_int64, void*>,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* base = base_vfs();
    const bool log = flags & SQLITE_OPEN_WAL;
    // Journals and temporary files: the default VFS's own file, in place.
    if (!log && !(flags & SQLITE_OPEN_MAIN_DB)) return base->xOpen(base, name, f, flags, out_flags);
    auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderBytes);
    File* file = log ? new (f) LogFile{} : new (f) File{};
    file->base = real;
    if (const int rc = base->xOpen(base, name, real, flags, out_flags); rc != SQLITE_OK) {
        if (log) static_cast<LogFile*>(file)->~LogFile();
        f->pMethods = nullptr;
        return rc;
    }
    if (!log) {
        f->pMethods = &kDbMethods;
        return SQLITE_OK;
    }
    auto* owner = sqlite3_database_file_object(name);
    if (owner && owner->pMethods == &kDbMethods) {
        static_cast<LogFile*>(file)->db = &file_of(owner);
        file_of(owner).log = static_cast<LogFile*>(file);
    }
    f->pMethods = &kLogMethods;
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
