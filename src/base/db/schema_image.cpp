/*
 * Turns a set of schema statements into a ready-made database file and writes such files out. One
 * path creates the DAOs in a throwaway registry and reads back the statements they gave to its
 * connection factory. MadeSchemaImage then runs the migrator with the statements it is given on a
 * scratch file and keeps the result as its non-zero stretches plus a total size.
 * write_new_database does the reverse, filling the gaps with zeros, and puts the file in place
 * only under a name not yet taken.
 */
#include "base/db/schema_image.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/db/sqlite.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora::db {

std::string SchemaImage::joined(std::span<const std::string> statements) {
    std::string out;
    for (const auto& s : statements) {
        out += s;
        out += '\n';
    }
    return out;
}

bool write_new_database(const std::string& path, const SchemaImage& image) {
    struct stat st{};
    // lstat does not follow links, so even a dangling symlink counts as a file already there.
    // Errors other than ENOENT also end here, since they don't prove the name is free.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
    // Written aside and moved in only once synced: after a power loss the
    // file is there whole or not at all, and a missing one is made again.
    const std::string part = path + ".new";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    // The parts and the zeros between them, gathered into few writes.
    static const char zeros[4096] = {};
    std::vector<iovec> pieces;
    std::size_t at = 0;
    // Pads with zeros from `at` up to `end`: a gap of 10000 bytes becomes pieces of 4096, 4096 and
    // 1808, all pointing at the same block. Parts must come in ascending order without overlap, as
    // nothing here moves `at` back.
    auto zero_until = [&](std::size_t end) {
        for (; at < end; at += std::min(end - at, sizeof zeros))
            pieces.push_back({const_cast<char*>(zeros), std::min(end - at, sizeof zeros)});
    };
    for (const auto& p : image.parts) {
        zero_until(p.offset);
        pieces.push_back({const_cast<char*>(p.bytes.data()), p.bytes.size()});
        at += p.bytes.size();
    }
    zero_until(image.size);
    bool whole = true;
    for (std::size_t first = 0; whole && first < pieces.size();) {
        // writev refuses more than IOV_MAX pieces in one call.
        const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        auto n = ::writev(fd, pieces.data() + first, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            whole = false;
            break;
        }
        // A short write leaves the rest of a piece to the next call.
        for (; first < pieces.size() && static_cast<std::size_t>(n) >= pieces[first].iov_len; ++first)
            n -= static_cast<ssize_t>(pieces[first].iov_len);
        // With pieces of 100 and 50 bytes and 120 written, the first is passed over and the second
        // resumes 20 bytes in, with 30 left.
        if (n > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
            pieces[first].iov_len -= static_cast<std::size_t>(n);
        }
    }
    whole = whole && ::fdatasync(fd) == 0;
    ::close(fd);
    // Never over a file made meanwhile.
    if (!whole || ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

void make_daos(AppRegistry& app) {
    for (const auto& entry : installer_entries())
        if (std::string_view(entry.type_name).ends_with("Dao")) app.require_raw(entry.type, entry.type_name);
}

std::vector<std::string> declared_schema() {
    AppRegistry app;
    auto factory = std::make_shared<DataConnFactory>([] { return std::filesystem::path(); }, nullptr);
    app.add(factory);
    make_daos(app);
    return factory->schema();
}

MadeSchemaImage::MadeSchemaImage(std::span<const std::string> statements, const std::filesystem::path& scratch)
    : schema_(SchemaImage::joined(statements)) {
    std::filesystem::create_directories(scratch);
    const auto file = scratch / "image.db";
    // A file left by an earlier run would otherwise be migrated further instead of made from
    // nothing.
    std::filesystem::remove(file);
    {
        auto conn = Connection::open(file.string());
        DataMigrator::run_migrations(conn, DataMigrator::steps(), statements);
    }  // the last connection's close folds the log into the file and removes it
    {
        std::ifstream in(file, std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw Error("read " + file.string());
    }
    std::filesystem::remove(file);
    // Runs of zeros shorter than this stay inside a part.
    constexpr std::size_t kGap = 32;
    for (std::size_t at = 0; at < file_.size();) {
        at = file_.find_first_not_of('\0', at);
        if (at == std::string::npos) break;
        std::size_t end = at;
        for (;;) {
            end = file_.find('\0', end);
            if (end == std::string::npos) {
                end = file_.size();
                break;
            }
            const auto next = file_.find_first_not_of('\0', end);
            // A run of 31 zeros is carried along inside the part, one of 32 ends it. Zeros at the
            // end of the file belong to no part; only the recorded size keeps them.
            if (next == std::string::npos || next - end >= kGap) break;
            end = next;
        }
        parts_.push_back({at, std::string_view(file_).substr(at, end - at)});
        at = end;
    }
    // The image only views schema_, file_ and parts_, so it is valid no longer than this object
    // and they must not change after this.
    image_ = {schema_, file_.size(), parts_};
}

}  // namespace velmora::db
