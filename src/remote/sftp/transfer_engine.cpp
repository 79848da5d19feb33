/*
 * Copies named entries between two session clients, one file at a time, inside a Run that lives as
 * long as its coroutine. The source is first walked into flat lists of files and folders; then the
 * folders are created, conflicts are settled, and each accepted file is opened at both ends and
 * moved block by block. The running counters and the remembered conflict answers live in Run, so
 * its steps must stay sequential. Events are awaited in line with the copying. Failures travel as
 * exceptions: the first one ends the run, and files already committed stay in place.
 */
#include "remote/sftp/transfer_engine.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>

#include "base/sync.hpp"
#include "core/error.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The buffer size of an ordinary copy, and the smallest one an FTP download gets.
constexpr std::size_t kBlock = 65536;
// An FTP download into a local file takes what its data connection holds
// in one read, up to this: a large file pays for fewer wake-ups and copies.
constexpr std::size_t kFtpBlock = 1u << 20;
constexpr std::int64_t kProgressMillis = 199;     // an event after more than this
constexpr std::uint64_t kProgressBytes = 262144;  // or after this many more bytes

// A folder to create; the path is on the target side, the mode is the one listed at the source.
struct PlannedDir {
    std::string path;
    std::optional<std::uint32_t> mode;
};
// One file to copy. The size is what the listing gave and may be missing or out of date, so it
// serves for progress, the buffer size and the staged open, while the copy itself runs to the end
// of the data.
struct PlannedFile {
    std::optional<std::uint64_t> size;
    std::string source_path;
    std::string target_path;
    std::optional<std::uint32_t> mode;
};
// Folders stand in the order they were met, so a parent comes before what is inside it; creating
// them front to back relies on that.
struct TransferPlan {
    std::vector<PlannedFile> files;
    std::vector<PlannedDir> dirs;
};

// Rethrows the stored failure to look at its type. It is true only for an Error carrying the
// TargetRemoved detail; copy() then leaves out the discard of the temporary file.
bool target_removed(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.find<transfer_rules::TargetRemoved>() != nullptr;
    } catch (...) {
        return false;
    }
}

// Checked while planning: refused before anything is written.
void check_name(const std::string& name) { check_entry_name("sftp transfer", name); }

// The same file on both ends: same client and path, or on the local disk the
// same device and inode.
bool same_file(const SessionClient& source, const SessionClient& target, const std::string& from,
               const std::string& to) {
    // Equal paths on different clients are not compared further and count as different files.
    if (source.client != target.client) return false;
    if (from == to) return true;
    if (!source.local) return false;
    struct stat a {}, b {};
    // stat follows links, so a symbolic or hard link to the source counts as the same file. A
    // failing stat, such as for a target that does not exist yet, gives false.
    return ::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Holds references to both clients, the input and the hooks, so all of them must outlive the run.
struct Run {
    const SessionClient& source;
    const SessionClient& target;
    const TransferCoreInput& input;
    std::optional<bool> force;
    std::shared_ptr<CancelSession> cancel;
    const TransferCoreHooks& hooks;
    std::uint32_t files_total = 0;
    std::uint32_t files_done = 0;
    // The sum of the listed sizes, with an unknown size counted as 0; it is the base of the
    // overall percentage.
    std::uint64_t total_bytes = 0;
    // Covers finished or skipped files only; progress() adds the part of the current file on top.
    std::uint64_t bytes_done = 0;
    // Set by a forced run or by answer 1; from then on the target is not even asked whether a file
    // exists.
    bool overwrite_all = false;
    // Set by the skip-all answer. Existence is still checked for each file, since those without a
    // target are copied all the same.
    bool skip_all = false;
    std::chrono::steady_clock::time_point started{};

    // The hook's work is awaited, so a slow receiver holds back the copying.
    asio::awaitable<void> send(RespEventSftp ev) {
        auto op = hooks.on_event(std::move(ev));
        co_await std::move(op);
    }

    // Leaves by exception, so a cancel inside copy() takes the same cleanup path as any other
    // failure.
    void check_cancel() const {
        if (cancel->is_cancelled()) throw cancelled();
    }

    // Walks the trees with an explicit stack instead of recursion. A folder is recorded when it is
    // popped, before its children are pushed, which gives the parent-first order of the folder
    // list.
    asio::awaitable<TransferPlan> plan() {
        // All requested names are checked before the first listing is asked for.
        for (const auto& name : input.names) check_name(name);
        auto listed = co_await source->list_dir_for_transfer_plan(input.source_path, cancel->notify());
        std::vector<std::pair<FileEntry, std::string>> stack;
        std::vector<std::pair<FileEntry, std::string>> roots;
        for (const auto& name : input.names) {
            auto it = std::find_if(listed.begin(), listed.end(), [&](const FileEntry& e) { return e.name == name; });
            // One missing name fails the whole run, at a point where nothing has been created yet.
            if (it == listed.end()) throw Error("sftp transfer source entry not found: " + name);
            roots.emplace_back(*it, join_path(input.target_path, name));
        }
        // The last root is taken first, and in a folder the last listed child.
        stack = std::move(roots);
        TransferPlan out;
        while (!stack.empty()) {
            // Moved out into locals before the pop, because pushing the children below may
            // reallocate the stack.
            auto [entry, to] = std::move(stack.back());
            stack.pop_back();
            check_cancel();
            if (entry.kind != FileKind::Directory) {
                out.files.push_back(PlannedFile{entry.size, entry.path, to, entry.permissions});
                continue;
            }
            out.dirs.push_back(PlannedDir{to, entry.permissions});
            auto children = co_await source->list_dir_for_transfer_plan(entry.path, cancel->notify());
            for (auto& child : children) {
                // Names sent by the source are held to the same rule as requested ones, since they
                // too become part of a target path.
                check_name(child.name);
                // Built before the child is moved into the stack, as it needs the child's name.
                auto child_to = join_path(to, child.name);
                stack.emplace_back(std::move(child), std::move(child_to));
            }
        }
        co_return out;
    }

    // Bytes per second since the copying began, 0 before a whole millisecond.
    std::uint64_t speed(std::uint64_t done, std::chrono::steady_clock::time_point now) const {
        // For example, 1500000 bytes after 500 ms give 1500000 * 1000 / 500 = 3000000 bytes per
        // second.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
        return elapsed > 0 ? done * 1000 / static_cast<std::uint64_t>(elapsed) : 0;
    }

    // Sends an event only when enough time or enough data has gone by since the last one. With
    // 100000 new bytes after 50 ms nothing is sent; the same bytes after 250 ms, or 300000 bytes
    // after 50 ms, send one. The caller's two marks move only when an event went out.
    asio::awaitable<void> progress(const PlannedFile& f, std::uint64_t written, std::uint64_t& last_bytes,
                                   std::chrono::steady_clock::time_point& last_at) {
        auto now = std::chrono::steady_clock::now();
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_at).count();
        if (since <= kProgressMillis && written - last_bytes < kProgressBytes) co_return;
        std::uint64_t done = bytes_done + written;
        RespSftpTfProgress p;
        p.file = f.source_path;
        p.resp_id = input.transfer_id;
        p.client_transfer_id = input.client_transfer_id;
        p.speed = speed(done, now);
        // The transfer figures describe the current file, while percent and speed describe the
        // whole run.
        p.transfer_total = f.size.value_or(0);
        p.transfer_done = written;
        // With 400 bytes in total, 100 done before and 100 written here, this gives 50. The cap
        // covers files that turn out longer than listed.
        p.percent = total_bytes == 0 ? 0.0f
                                     : std::min(static_cast<float>(done) / static_cast<float>(total_bytes) * 100.0f,
                                                100.0f);
        p.files_done = files_done;
        p.files_total = files_total;
        RespEventSftp ev{RespEventSftp::TfProgress{std::move(p)}};
        co_await send(std::move(ev));
        last_at = now;
        last_bytes = written;
    }

    asio::awaitable<std::uint64_t> fill(const PlannedFile& f, AsyncReader& reader, AsyncWriter& writer) {
        // An FTP download's buffer fits its file, up to kFtpBlock; it is not
        // filled beforehand.
        std::size_t size = kBlock;
        // A 10-byte file still gets 65536 bytes, one of 100000 gets 100001, and one of 5 MiB gets
        // the cap of 1048576.
        if (source.ftp && target.local && f.size) size = std::clamp<std::uint64_t>(*f.size + 1, kBlock, kFtpBlock);
        auto block = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        std::span<std::uint8_t> buf(block.get(), size);
        // The marks start afresh for each file. A small, quick file may send no event of its own;
        // its bytes then show in the run's figures through bytes_done.
        std::uint64_t written = 0, last_bytes = 0;
        auto last_at = std::chrono::steady_clock::now();
        for (;;) {
            // Checked before each block: a read is never abandoned half way,
            // since its buffer must outlive it.
            check_cancel();
            std::size_t n = co_await reader.read(buf);
            // A read of 0 bytes is the end of the file.
            if (n == 0) break;
            std::span<const std::uint8_t> piece(buf.data(), n);
            while (!piece.empty()) piece = piece.subspan(co_await writer.write(piece));
            written += n;
            co_await progress(f, written, last_bytes, last_at);
        }
        // The writer is flushed and shut down before copy() commits, so the file put in place
        // holds all its data.
        co_await writer.flush();
        co_await writer.shutdown();
        co_return written;
    }

    // The file is written under a temporary name beside its target and put
    // in the target's place once complete: a cancel or a failure removes
    // that copy and leaves the target as it was.
    asio::awaitable<std::uint64_t> copy(const PlannedFile& f) {
        check_cancel();
        auto reader = co_await source->open_read(f.source_path);
        auto staged = co_await target->open_staged(f.target_path, f.size);
        std::uint64_t written = 0;
        // The failure is stored because co_await is not allowed inside a catch handler, and the
        // cleanup has to wait on the target.
        std::exception_ptr failure;
        try {
            written = co_await fill(f, *reader, staged->writer());
            // The last point at which a cancel can still keep the target unchanged.
            check_cancel();
            std::optional<std::uint32_t> mode;
            // Keeps the permission bits with setuid, setgid and sticky, and drops the file type:
            // 0100644 becomes 0644. An FTP target gets no mode.
            if (f.mode && !target.ftp) mode = *f.mode & 07777;
            co_await staged->commit(mode);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return written;
        // The writer is given up before the temporary file is discarded. What this step returns is
        // not looked at, so the failure reported stays the one caught above.
        auto closing = staged->writer().abandon();
        co_await failure_of(std::move(closing));
        if (!target_removed(failure)) {
            // A file that could not be removed is only logged, for the same reason.
            if (auto left = co_await staged->discard()) {
                spdlog::warn("[sftp] temporary file of {} not removed: {}", f.target_path, *left);
            }
        }
        std::rethrow_exception(failure);
    }

    // Whether the file is copied over an existing target.
    asio::awaitable<bool> confirm_overwrite(const PlannedFile& f) {
        // A remembered skip comes first, so no further question is asked.
        if (skip_all) co_return false;
        // Only a force of false stops here; true has already set overwrite_all in run() and does
        // not reach this method.
        if (force && !*force) {
            throw Error("remote file already exists: " + f.target_path + ". Set force_overwrite=true to overwrite.");
        }
        if (!hooks.resolve_conflict) {
            throw Error("remote file already exists: " + f.target_path + ". conflict resolver is missing.");
        }
        auto op = hooks.resolve_conflict(f.target_path);
        auto code = co_await std::move(op);
        switch (code) {
            case 0: co_return true;
            case 1: overwrite_all = true; co_return true;
            case 2: co_return false;
            // Any code other than 0, 1 and 2 counts as skip all, so an unknown answer overwrites
            // nothing.
            default: skip_all = true; co_return false;
        }
    }

    asio::awaitable<void> run() {
        // Goes out with a count of 0 before the walk; the second count follows once the number of
        // files is known.
        RespEventSftp start_ev{RespEventSftp::TransferCount{RespSftpTransferCount{0, 0, input.client_transfer_id}}};
        co_await send(std::move(start_ev));
        auto plan_made = co_await plan();
        files_total = static_cast<std::uint32_t>(plan_made.files.size());
        RespEventSftp counted{RespEventSftp::TransferCount{RespSftpTransferCount{1, files_total, input.client_transfer_id}}};
        co_await send(std::move(counted));
        std::optional<std::string> no_link;
        // Created without their modes, which are set after the files: a folder of mode 0555 would
        // otherwise refuse the files meant for it.
        for (const auto& d : plan_made.dirs) co_await target->create(d.path, FileKind::Directory, no_link);
        for (const auto& f : plan_made.files) total_bytes += f.size.value_or(0);
        // Taken after planning and folder creation, so these do not lower the speed. Time spent
        // waiting for a conflict answer does count.
        started = std::chrono::steady_clock::now();
        overwrite_all = force.value_or(false);
        for (const auto& f : plan_made.files) {
            check_cancel();
            // Checked even when overwriting is allowed, and before the existence check, so no one
            // is asked about replacing a file with itself.
            if (same_file(source, target, f.source_path, f.target_path)) {
                throw Error("sftp transfer source and target are the same: " + f.target_path);
            }
            bool go = true;
            if (!overwrite_all && co_await target->exists(f.target_path)) go = co_await confirm_overwrite(f);
            if (go) {
                bytes_done += co_await copy(f);
            } else {
                // A skipped file counts at its listed size, so that the overall percentage still
                // moves towards 100.
                bytes_done += f.size.value_or(0);
            }
            ++files_done;
        }
        // By now the files are in place, so a restrictive mode no longer hinders them.
        if (!target.ftp) {
            for (const auto& d : plan_made.dirs) {
                if (!d.mode) continue;
                std::vector<std::string> one{d.path};
                co_await target->chmod(one, *d.mode & 07777);
            }
        }
        RespSftpTfProgress last;
        last.file = plan_made.files.empty() ? std::string() : plan_made.files.back().target_path;
        last.resp_id = input.transfer_id;
        last.client_transfer_id = input.client_transfer_id;
        // The run's totals: bytes done (skipped files at their listed size)
        // and the speed over the whole run.
        last.speed = speed(bytes_done, std::chrono::steady_clock::now());
        last.transfer_done = bytes_done;
        // Set to the bytes really counted instead of total_bytes, so done and total agree even
        // when files changed size after the listing.
        last.transfer_total = bytes_done;
        last.percent = 100.0f;
        last.files_done = files_total;
        last.files_total = files_total;
        last.finish = true;
        RespEventSftp last_ev{RespEventSftp::TfProgress{std::move(last)}};
        co_await send(std::move(last_ev));
        // Sent last and only on success; after a failure the caller sees the exception and neither
        // closing event.
        RespEventSftp done{RespEventSftp::Transferred{RespSftpBase{input.target_path, input.client_transfer_id, input.transfer_id}}};
        co_await send(std::move(done));
    }
};

}  // namespace

// The dot names are refused only as whole names: ".hidden" and "..a" pass.
void check_entry_name(std::string_view run, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw Error(std::string(run) + " invalid entry name: " + name);
    }
}

void check_relative_name(std::string_view run, const std::string& name) {
    bool below = false;
    bool escapes = name.find('\0') != std::string::npos;
    // Goes through the name step by step. The bound includes the name's size, so an empty name or
    // a trailing "/" still yields one empty step. "d1//d2" gives "d1", "" and "d2" and passes;
    // "./" gives "." and "" and is refused, as nothing lies below; "a/.." is refused at its second
    // step.
    for (std::size_t from = 0; from <= name.size() && !escapes;) {
        auto end = std::min(name.find('/', from), name.size());
        const std::string_view step(name.data() + from, end - from);
        escapes = step == "..";
        below = below || (!step.empty() && step != ".");
        from = end + 1;
    }
    if (escapes || !below) throw Error(std::string(run) + " invalid entry name: " + name);
}

std::string join_path(std::string_view base, std::string_view name) {
    // "/srv/data//" and "a" give "/srv/data/a". A base that is empty or only slashes has no such
    // character and gives "/a".
    auto end = base.find_last_not_of('/');
    std::string out(end == std::string_view::npos ? std::string_view() : base.substr(0, end + 1));
    out += '/';
    out += name;
    return out;
}

// The input is taken by value, so it lives in this coroutine's frame while Run refers to it. Both
// clients and the hooks are references that the caller must keep alive until the awaitable has
// finished.
asio::awaitable<void> execute_transfer_core(const SessionClient& source, const SessionClient& target,
                                            TransferCoreInput input, std::optional<bool> force_overwrite,
                                            std::shared_ptr<CancelSession> cancel, const TransferCoreHooks& hooks) {
    Run run{source, target, input, force_overwrite, std::move(cancel), hooks};
    co_await run.run();
}

}  // namespace velmora
