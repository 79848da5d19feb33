/*
 * Puts a helper program's executable into the data directory and returns its path. ensure takes an
 * installed copy first, then a packaged one, and otherwise calls install. Under a process-wide
 * lock, install downloads the archive into a temporary file, compares its SHA-256 with the pinned
 * digest, and only then has a worker extract the one wanted file and rename it into place. When
 * the awaiting call goes away, atomic flags tell the transfer and the worker to stop. The end of
 * the file registers the installer and offers Deno and Uv to the tool-server launcher.
 */
#include "ai/tools/install/tool_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>

#include "ai/mcp/runtime_installer.hpp"
#include "ai/tools/support/abandonable.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "sandbox/sandbox.hpp"
#include "base/system/app_registry.hpp"
#include "core/ai_tool_error.hpp"
#include "core/data_dir.hpp"
#include "core/hash_util.hpp"
#include "core/own_listener.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/http_error.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace et = external_tool;

namespace {

// One installation at a time in the process, whatever the tool.
AsyncMutex& install_lock() {
    static AsyncMutex lock;
    return lock;
}

// A path that cannot be examined counts as not there. Links are followed, so a link to a regular
// file passes.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string shown(const fs::path& path) { return utf8_util::to_lossy(path.string()); }

// ---- download

struct Exchange {
    // The body goes to `fd` as it comes, hashed on the way: it is never held whole.
    int fd = -1;
    // Body bytes written so far, compared with limit before each block.
    std::size_t written = 0;
    EVP_MD_CTX* sha = nullptr;
    // curl reports a callback that stopped the transfer only in general terms, so the errno is
    // kept here, and the size case in over, for fetch to name the cause.
    int write_error = 0;
    std::size_t limit = 0;
    bool over = false;
    // The last answer's status and reason, and whether its headers ended.
    long status = 0;
    std::string reason;
    bool answered = false;
    // on_header asks this handle for the announced length.
    CURL* easy = nullptr;
    std::atomic<bool>* abort = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// curl calls this once per header line, for each answer in a chain of redirects. A status line
// resets the state, so status and reason end up as the last answer's: "HTTP/1.1 404 Not Found"
// gives 404 and "Not Found". Returning anything but n stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        x.answered = false;
        x.status = 0;
        x.reason.clear();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            const auto sp2 = rest.find(' ');
            x.status = std::atol(std::string(rest.substr(0, sp2)).c_str());
            if (sp2 != std::string_view::npos) x.reason = std::string(utf8_util::trim(rest.substr(sp2 + 1)));
        }
    } else if (line.empty() && x.status >= 200) {
        // The blank line ends the headers. Interim 1xx answers do not get here, so they never
        // count as the answer.
        x.answered = true;
        curl_off_t length = -1;
        curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A redirect's own body is not the archive, so its length is not held against the limit.
        // An announced length that is too large stops the transfer before the body comes; an
        // unannounced one is -1 and is left to the count in on_body.
        const bool redirect = x.status >= 300 && x.status < 400;
        if (!redirect && length > 0 && static_cast<std::uint64_t>(length) > x.limit) {
            x.over = true;
            return 0;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Asked before writing, so the file never receives more than limit bytes.
    if (x.written + n > x.limit) {
        x.over = true;
        return 0;
    }
    // write may take only part of a block or be interrupted by a signal, so the loop goes on from
    // done until the whole block is out.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(x.fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            x.write_error = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    // Hashed only once the block is fully written, so the digest covers the bytes in the file and
    // the archive need not be read again.
    EVP_DigestUpdate(x.sha, data, n);
    x.written += n;
    return n;
}

// A result other than 0 ends the transfer. curl also calls this while no data arrives, so a
// stalled download notices the flag too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->abort->load() ? 1 : 0;
}

std::string status_text(const Exchange& x) {
    // HTTP/2 status lines carry no reason phrase: the standard one stands in.
    if (x.reason.empty()) return kiln_core::status_text(static_cast<std::uint16_t>(x.status));
    return fmt::format("{} {}", x.status, x.reason);
}

// Writes the body of a GET of `url` to `fd`; its SHA-256 in hex.
std::string fetch(const std::string& url, const InstallerOptions& options, int fd, std::atomic<bool>& abort) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!easy || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        throw AiToolError::execution("failed to create the HTTP client");
    }
    Exchange x;
    x.fd = fd;
    x.sha = sha.get();
    x.limit = options.body_limit;
    x.easy = easy.get();
    x.abort = &abort;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Set for the first address and for redirects alike, so neither a mirror nor a redirect can
    // lead to another scheme such as file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // This limit covers the whole transfer, redirects and body included, not a single wait.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.download_limit.count()));
    // Keeps curl from using signals for its timeouts, which would disturb the other threads of the
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A bundle named in the environment replaces curl's default CA file, and the CA folder is
    // switched off so that only this bundle counts. An unset or empty variable leaves curl's
    // defaults.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
        curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    // curl calls the progress function only when this is 0; without it an abort would go
    // unnoticed.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    // Must live through the transfer: its refused flag is read afterwards to name the reason.
    own_listener::CurlGuard guard;
    own_listener::refuse_in(e, url, guard);
    const CURLcode rc = curl_easy_perform(e);
    // An abort, an oversized body and a failed write each make curl return an error too. They are
    // told apart before rc is looked at, or the message would be curl's general one.
    if (abort.load()) throw AiToolError::cancelled("download abandoned");
    if (x.over) {
        throw AiToolError::execution(
            fmt::format("failed to read download body {}: body exceeds {} bytes", url, options.body_limit));
    }
    if (x.write_error != 0) {
        throw AiToolError::execution(
            fmt::format("failed to read download body {}: write: {}", url, std::strerror(x.write_error)));
    }
    const bool success = x.status >= 200 && x.status < 300;
    // A redirect that could not be followed failed the request, not the body.
    const bool final_answer = x.answered && !(x.status >= 300 && x.status < 400);
    // A complete answer with an error status is reported by that status even if its body then
    // broke off: a 404 with a dropped connection falls through to "status=404 Not Found". A broken
    // 200 is a body error, and no final answer at all is a failed download.
    if (rc != CURLE_OK && !(final_answer && !success)) {
        // The most specific reason wins: the guard's refusal, then curl's detailed text, then the
        // general text for the code.
        const std::string why = guard.refused ? std::string(own_listener::kUrlRefusal)
                                : x.errbuf[0] ? std::string(x.errbuf)
                                              : std::string(curl_easy_strerror(rc));
        if (final_answer) throw AiToolError::execution(fmt::format("failed to read download body {}: {}", url, why));
        throw AiToolError::execution(fmt::format("download failed {}: {}", url, why));
    }
    if (!success) throw AiToolError::execution(fmt::format("download failed {}: status={}", url, status_text(x)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &size);
    // size is 32 for SHA-256, so the text has 64 hex digits.
    return hash_util::to_hex(std::span<const std::uint8_t>(digest, size));
}

// ---- extraction

// Shared by the extraction worker and the call awaiting it: once the call is
// gone, the worker must not put its file in place, since the lock is free
// and another installation may already be running.
struct Abandon {
    // Held by copy_entry over its last look at gone and the rename, and by LeaveJob while it sets
    // gone, so the caller leaves either wholly before or wholly after the rename.
    std::mutex mutex;
    // Atomic so that the worker can also poll it between blocks without the mutex.
    std::atomic<bool> gone{false};
};

// Either pointer may be null: the public extract passes neither and so cannot be abandoned.
struct ExtractContext {
    Abandon* abandon = nullptr;
    const std::function<void()>* on_block = nullptr;
};

std::string sys_error(int err) { return std::strerror(err); }

// Owns one libarchive read handle. Entries handed out by archive_read_next_header belong to it and
// must not be used after it is gone; a copy would free the handle twice.
class ArchiveReader {
public:
    ArchiveReader() : a_(archive_read_new()) {}
    ~ArchiveReader() {
        if (a_) archive_read_free(a_);
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    archive* get() const { return a_; }
    std::string error() const {
        // libarchive returns null when it has recorded no error text.
        const char* text = archive_error_string(a_);
        return text ? text : "unknown error";
    }

private:
    archive* a_;
};

// A temporary file beside the destination with a name of its own, removed
// unless it was renamed into place.
class TempFile {
public:
    // A name looks like ".pandoc.4242-0-0a1b2c3d.part": file name, process id, counter, random
    // number. remove_stale_temporaries depends on this form. O_EXCL refuses a name already taken,
    // and only then is another tried, up to 16 times; any other error ends the loop at once.
    TempFile(const fs::path& destination, std::string_view file_name) {
        static std::atomic<std::uint64_t> counter{0};
        std::random_device rd;
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            path_ = destination.parent_path() / fmt::format(".{}.{}-{}-{:08x}.part", file_name, ::getpid(),
                                                          counter.fetch_add(1), rd());
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) err_ = errno;
    }
    // err_ is set only when no file was made, so there is nothing to unlink then. After a failed
    // place the descriptor is gone but placed_ is still false, and the file is removed.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!placed_ && err_ == 0) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    int open_error() const { return err_; }
    // On false, errno still holds the cause and part of the data may already be in the file.
    bool write_all(const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Closes the file and renames it over `destination`; errno on failure.
    int place(const fs::path& destination) {
        // The number is given up before close, so the destructor cannot close it a second time,
        // even when close reports an error.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return errno;
        // The temporary lies in the destination's folder, so the rename stays on one file system
        // and replaces the target in one step: a reader finds the old file or the complete new
        // one.
        if (::rename(path_.c_str(), destination.c_str()) != 0) return errno;
        placed_ = true;
        return 0;
    }

private:
    fs::path path_;
    int fd_ = -1;
    int err_ = 0;
    bool placed_ = false;
};

bool abandoned(const ExtractContext& ctx) { return ctx.abandon && ctx.abandon->gone.load(); }

// Cuts at either kind of slash: "x/bin/pandoc" gives "pandoc", and a name without a slash is
// returned whole.
std::string_view last_part(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Copies the current entry's content to the destination through a temporary
// file; `write_word` names the failed copy ("write" or "unpack").
std::optional<std::string> copy_entry(archive* a, const fs::path& destination, std::string_view file_name,
                                      std::string_view write_word, const ExtractContext& ctx) {
    // Each early return below destroys tmp, which removes the partial file.
    TempFile tmp(destination, file_name);
    if (tmp.fd() < 0) return fmt::format("create {}: {}", shown(destination), sys_error(tmp.open_error()));
    std::vector<char> buf(std::size_t(1) << 20);
    for (;;) {
        // Asked once per block of 1 MiB, so an abandoned extraction stops soon even inside a large
        // entry.
        if (abandoned(ctx)) return std::string("extraction abandoned");
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) {
            const char* text = archive_error_string(a);
            return fmt::format("{} {}: {}", write_word, shown(destination), text ? text : "read error");
        }
        if (n == 0) break;
        if (!tmp.write_all(buf.data(), static_cast<std::size_t>(n))) {
            return fmt::format("{} {}: {}", write_word, shown(destination), sys_error(errno));
        }
        if (ctx.on_block && *ctx.on_block) (*ctx.on_block)();
    }
    // Set before the rename, so the program never appears at its destination without its execute
    // bits.
    if (::fchmod(tmp.fd(), 0755) != 0) return fmt::format("chmod {}: {}", shown(destination), sys_error(errno));
    // Declared out here so that the lock lasts over the rename below. As it comes after tmp, it is
    // released before tmp is cleaned up.
    std::unique_lock<std::mutex> hold;
    if (ctx.abandon) {
        hold = std::unique_lock<std::mutex>(ctx.abandon->mutex);
        // The check in the loop is not enough: the caller may have left since the last block.
        if (ctx.abandon->gone.load()) return std::string("extraction abandoned");
    }
    if (const int err = tmp.place(destination); err != 0) {
        return fmt::format("{} {}: {}", write_word, shown(destination), sys_error(err));
    }
    return std::nullopt;
}

// Temporary files left by an extraction whose process died (".{name}.{pid}-…
// .part" of a pid that no longer runs); those of live processes stay.
void remove_stale_temporaries(const fs::path& folder, std::string_view file_name) {
    // For the file name "pandoc" the prefix is ".pandoc.", and the rest of
    // ".pandoc.4242-0-0a1b2c3d.part" up to its first dash is the pid 4242.
    const std::string prefix = fmt::format(".{}.", file_name);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0) continue;
        const std::string pid(rest.substr(0, dash));
        // Digits only, and nine at most, keep std::stol from throwing and the value within pid_t.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
        // Signal 0 sends nothing and only asks whether the process exists. Success or a refusal
        // for lack of rights means that it does, so the file stays; only ESRCH lets it be removed.
        if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

// A hard link entry can carry the regular type while only naming another entry, so both are asked.
bool is_plain_file(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

// Where an archive is read from: bytes in memory, or an open file from its start.
struct Source {
    std::string_view bytes;
    int fd = -1;

    int open(archive* a) const {
        // libarchive reads these bytes in place, so they must outlive the reader.
        if (fd < 0) return archive_read_open_memory(a, bytes.data(), bytes.size());
        // The download wrote through a duplicate descriptor, which shares its offset with this
        // one, so the position is at the end of the archive until it is set back.
        if (::lseek(fd, 0, SEEK_SET) != 0) return ARCHIVE_FATAL;
        return archive_read_open_fd(a, fd, std::size_t(1) << 16);
    }
};

// Takes the first plain file whose last name part matches, wherever it lies in the archive. The
// entry's path serves only for this match and never decides where anything is written. As in the
// other extraction functions, nullopt means success and a text names the failure.
std::optional<std::string> extract_zip(const Source& source, const fs::path& destination, std::string_view file_name,
                                       const ExtractContext& ctx) {
    ArchiveReader r;
    archive_read_support_format_zip(r.get());
    if (source.open(r.get()) != ARCHIVE_OK) return "zip: " + r.error();
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(r.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are let through; only the graver codes below ARCHIVE_WARN end the scan.
        if (rc < ARCHIVE_WARN) return "zip entry: " + r.error();
        const char* raw = archive_entry_pathname(entry);
        const std::string_view name = raw ? raw : "";
        // A name ending in a slash is a folder.
        if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
        // Links are never taken for the program, in a zip as in a tar.
        if (!is_plain_file(entry) || last_part(name) != file_name) continue;
        if (auto failed = copy_entry(r.get(), destination, file_name, "write", ctx)) return failed;
        return std::nullopt;
    }
    return fmt::format("archive does not contain {}", file_name);
}

// The tar scan of both tar kinds, over a reader whose filter is set up;
// `reader` ("tar", "xz") names it in the errors. The tar is decompressed as
// it is read, never held whole.
std::optional<std::string> extract_tar(ArchiveReader& r, std::string_view reader, const Source& source,
                                       const fs::path& destination, std::string_view file_name,
                                       const ExtractContext& ctx) {
    archive_read_support_format_tar(r.get());
    if (source.open(r.get()) != ARCHIVE_OK) return fmt::format("{}: {}", reader, r.error());
    // libarchive also opens a plain tar when no filter applies, so the outermost filter is checked
    // by its code; an uncompressed tar would otherwise pass as xz.
    if (reader == "xz" && archive_filter_code(r.get(), 0) != ARCHIVE_FILTER_XZ) return std::string("xz: not an xz stream");
    for (;;) {
        // Stepping over unwanted entries decompresses them too, so the flag is asked here as well
        // as in copy_entry.
        if (abandoned(ctx)) return std::string("extraction abandoned");
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(r.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fmt::format("{} entry: {}", reader, r.error());
        const char* raw = archive_entry_pathname(entry);
        // An entry without a readable path ends a tar scan with an error, while extract_zip passes
        // over it.
        if (!raw) return fmt::format("{} path: {}", reader, r.error());
        const std::string_view name(raw);
        if (!utf8_util::is_valid(name) || !is_plain_file(entry) || last_part(name) != file_name) continue;
        if (auto failed = copy_entry(r.get(), destination, file_name, "unpack", ctx)) return failed;
        return std::nullopt;
    }
    return fmt::format("archive does not contain {}", file_name);
}

std::optional<std::string> extract_with(ArchiveKind kind, const Source& source, const fs::path& destination,
                                        std::string_view file_name, const ExtractContext& ctx) {
    // A bare file name has no folder to make or to sweep.
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fmt::format("create {}: {}", shown(destination.parent_path()), ec.message());
        remove_stale_temporaries(destination.parent_path(), file_name);
    }
    // Used by the two tar kinds, whose filter must be chosen before the source is opened;
    // extract_zip makes a reader of its own.
    ArchiveReader r;
    switch (kind) {
    case ArchiveKind::Zip: return extract_zip(source, destination, file_name, ctx);
    case ArchiveKind::TarGz:
        archive_read_support_filter_gzip(r.get());
        return extract_tar(r, "tar", source, destination, file_name, ctx);
    case ArchiveKind::TarXz:
        archive_read_support_filter_xz(r.get());
        return extract_tar(r, "xz", source, destination, file_name, ctx);
    }
    return std::string("unknown archive kind");
}

// The body of a GET of `url` (http or https, redirects followed) written to
// `fd`; its SHA-256. Throws AiToolError "download failed {url}: ...",
// "failed to read download body {url}: ...".
asio::awaitable<std::string> download_to(const InstallerOptions& options, std::string url, int fd) {
    // The transfer writes through a descriptor of its own: one walked away
    // from goes on until its next check, and must not write into a number
    // reused since.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw AiToolError::execution(fmt::format("download failed {}: {}", url, sys_error(errno)));
    // The job may outlive this coroutine, so it holds its own copies of the address and the
    // options.
    auto job = [url = std::move(url), options, own](std::atomic<bool>& abort) {
        // Closes the duplicate however fetch ends, by return or by exception.
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close{own};
        return fetch(url, options, own, abort);
    };
    co_return co_await abandonable::run<std::string>(std::move(job));
}

// The folders an installation makes for its files, taken away again (when
// empty) unless it succeeds; throws AiToolError when they cannot be made.
class MadeFolders {
public:
    explicit MadeFolders(const fs::path& folder) {
        std::error_code ec;
        // Notes each missing level on the way up. With /d present and /d/tools/x wanted, made_
        // holds /d/tools/x, then /d/tools. The break stops at a root, which is its own parent.
        for (fs::path at = folder; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
            made_.push_back(at);
            if (at == at.parent_path()) break;
        }
        fs::create_directories(folder, ec);
        if (ec) throw AiToolError::execution(fmt::format("create {}: {}", shown(folder), ec.message()));
    }
    ~MadeFolders() {
        std::error_code ec;
        // Going from the deepest up, each folder has lost its child before its own turn.
        // fs::remove leaves a folder that still holds something.
        for (const auto& dir : made_) fs::remove(dir, ec);
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    void keep() { made_.clear(); }

private:
    std::vector<fs::path> made_;  // the deepest first
};

// Shared by install and the worker, so it lasts until the later of the two is finished. The worker
// fills in failure or error before it signals done, and install reads them only after that, so
// they need no lock.
struct ExtractJob {
    Abandon abandon;
    // Serves as the signal that the worker has finished, not to cancel it.
    CancelToken done;
    std::optional<std::string> failure;
    std::exception_ptr error;
};

// Marks the job abandoned when the awaiting call leaves, however it leaves.
struct LeaveJob {
    ExtractJob* job;
    ~LeaveJob() {
        // May wait for a rename that copy_entry has begun. After a normal end the worker has
        // already finished and the flag changes nothing.
        std::lock_guard lk(job->abandon.mutex);
        job->abandon.gone.store(true);
    }
};

}  // namespace

// Pdfium has no entry, so with these defaults ensure can only find it in the data directory or
// download it.
std::vector<std::pair<ExternalTool, fs::path>> InstallerOptions::default_packaged() {
    return {{ExternalTool::Pandoc, "/usr/bin/pandoc"},
            {ExternalTool::Typst, "/usr/bin/typst"},
            {ExternalTool::Deno, "/usr/bin/deno"},
            {ExternalTool::Uv, "/usr/bin/uv"}};
}

ToolInstaller::ToolInstaller(std::shared_ptr<const ConfigService> config, InstallerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

fs::path ToolInstaller::data_dir() {
    // The assistant's tools make nothing in a data directory that has moved, and say where it went.
    if (auto moved = data_dir::moved()) throw AiToolError::execution(*moved);
    // Whatever goes wrong becomes an AiToolError, so callers have one type to handle.
    try {
        return data_dir::from_env();
    } catch (const std::exception& e) {
        throw AiToolError::execution(e.what());
    }
}

SandboxSpec ToolInstaller::hiding_sandbox(SandboxKind kind, const std::vector<fs::path>& also) {
    // Refused before any folder is made, where the data directory has moved.
    auto spec = assistant_sandbox(kind);
    std::vector<std::string> shown;
    std::vector<std::string> read_only;
    // A data directory that cannot be had is no error here: the lists keep what was gathered so
    // far, and the folders in also are still added.
    try {
        read_only.push_back((data_dir() / "tools").string());
        for (const char* name : package_dirs::kAll) {
            // Made out here: inside, the folder around it is read-only.
            const fs::path dir = package_dir(name);
            std::error_code ec;
            fs::create_directories(dir, ec);
            shown.push_back(dir.string());
        }
    } catch (const std::exception&) {
    }
    for (const auto& p : also) shown.push_back(p.string());
    // Assigned, not appended: the lists assistant_sandbox may have filled are replaced.
    spec.shown = std::move(shown);
    spec.shown_read_only = std::move(read_only);
    return spec;
}

fs::path ToolInstaller::package_dir(const char* name) { return data_dir() / "tools" / name; }

// The folder name carries the pinned version, so a changed pin leads to a path with nothing in it
// and ensure installs again. Pdfium's folder carries none, so a library already there stays in
// use.
fs::path ToolInstaller::install_path(ExternalTool tool) {
    return data_dir() / et::install_dir_name(tool) / et::file_name(tool, et::build_platform().os);
}

// Goes by list order and passes over an entry whose file is not there, so a tool may be listed
// with several paths.
std::optional<fs::path> ToolInstaller::packaged_path(ExternalTool tool) const {
    for (const auto& [t, path] : options_.packaged) {
        if (t == tool && is_regular(path)) return path;
    }
    return std::nullopt;
}

asio::awaitable<fs::path> ToolInstaller::ensure(ExternalTool tool) const {
    // Worked out first, so a moved data directory throws even when a packaged program would have
    // done.
    fs::path path = install_path(tool);
    if (is_regular(path)) co_return path;
    if (auto packaged = packaged_path(tool)) co_return *packaged;
    co_return co_await install(tool, std::move(path));
}

asio::awaitable<fs::path> ToolInstaller::install(ExternalTool tool, fs::path path) const {
    // Held until this coroutine ends, over download and extraction alike.
    auto guard = co_await install_lock().lock();
    // Asked again under the lock: a call that waited may find the file just placed by the one
    // before it.
    if (is_regular(path)) co_return path;
    // Throws for a platform without a package before any folder or file is made.
    const std::string asset = et::asset_name(tool, et::build_platform());
    const ArchiveKind kind = et::archive_kind(asset);
    const auto mirror = co_await mirror_url();
    const std::string url = et::download_url(tool, mirror, asset);
    spdlog::info("[ai] 下载 {} {} url={}", et::name(tool), et::version_label(tool), url);
    // The archive goes to a file beside the tool's as it comes, never into memory.
    const fs::path folder = path.parent_path();
    // Declared before part, so on a failure the temporary file goes first and the folders can then
    // be empty.
    MadeFolders made(folder);
    // Sweeps the leftovers of broken-off downloads, named after the archive; extract_with sweeps
    // those named after the program.
    remove_stale_temporaries(folder, asset);
    // Shared with the worker, which may still be reading it after this call has gone.
    auto part = std::make_shared<TempFile>(path, asset);
    if (part->fd() < 0) {
        throw AiToolError::execution(fmt::format("create {}: {}", shown(folder / asset), sys_error(part->open_error())));
    }
    const std::string got = co_await download_to(options_, url, part->fd());
    const auto want = et::find_digest(options_.digests, tool, asset);
    // Compared before extraction, so nothing is unpacked from an archive that does not match. One
    // without an entry in the table is refused in the same way.
    if (!want || *want != got) {
        throw AiToolError::execution(fmt::format("sha256 mismatch for {} from {}: expected {}, got {}", asset, url,
                                                 want.value_or("no pinned digest"), got));
    }

    auto job = std::make_shared<ExtractJob>();
    // Declared after job, so its destructor runs while the job is still held.
    LeaveJob leave{job.get()};
    const std::string file = et::file_name(tool, et::build_platform().os);
    runtime::post_blocking([job, part, kind, path, file, hook = options_.on_extract_block]() mutable {
        try {
            // hook is the worker's own copy, so the pointer stays good if the call leaves.
            ExtractContext ctx{&job->abandon, &hook};
            job->failure = extract_with(kind, Source{{}, part->fd()}, path, file, ctx);
        } catch (...) {
            // Carried over to install instead of escaping on the worker's thread.
            job->error = std::current_exception();
        }
        part.reset();  // the download is gone before the call goes on
        // Comes last: install reads failure and error as soon as it wakes.
        job->done.cancel();
    });
    co_await job->done.wait();
    if (job->error) {
        // error holds something thrown, failure a text that extract_with returned. A thrown object
        // that is no std::exception leaves this general text.
        std::string why = "extraction worker failed";
        try {
            std::rethrow_exception(job->error);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        throw AiToolError::execution(why);
    }
    if (job->failure) {
        throw AiToolError::execution(fmt::format("failed to extract {}: {} (from {})", asset, *job->failure, url));
    }
    // Reached only with the program in place; every earlier exit takes the new folders away again.
    made.keep();
    spdlog::info("[ai] {} 已安装 path={}", et::name(tool), shown(path));
    co_return path;
}

asio::awaitable<std::optional<std::string>> ToolInstaller::mirror_url() const {
    // No config, no row, no address and an address of blanks all give nullopt, and download_url
    // then uses the default address.
    if (!config_) co_return std::nullopt;
    std::optional<entity::config::Model> row;
    try {
        row = co_await config_->select_config();
    } catch (const std::exception&) {
        co_return std::nullopt;  // an unreadable row means no mirror
    }
    if (!row || !row->tool_mirror_url) co_return std::nullopt;
    const auto trimmed = utf8_util::trim(*row->tool_mirror_url);
    if (trimmed.empty()) co_return std::nullopt;
    co_return std::string(trimmed);
}

std::optional<std::string> ToolInstaller::extract(ArchiveKind kind, std::string_view bytes, const fs::path& destination,
                                                  std::string_view file_name) {
    // Reads from memory with an empty context, so this call runs to its end in the caller's
    // thread.
    return extract_with(kind, Source{bytes}, destination, file_name, ExtractContext{});
}

namespace {

// The tool-server launcher's managed runtimes, from the installer.
class ManagedRuntimes : public RuntimeInstaller {
public:
    explicit ManagedRuntimes(std::shared_ptr<const ToolInstaller> installer) : installer_(std::move(installer)) {}
    asio::awaitable<fs::path> ensure(ManagedRuntime tool) const override {
        // Whatever is not Deno is taken as Uv, so a new ManagedRuntime value needs a case here.
        co_return co_await installer_->ensure(tool == ManagedRuntime::Deno ? ExternalTool::Deno : ExternalTool::Uv);
    }
    fs::path data_dir() const override { return ToolInstaller::data_dir(); }

private:
    std::shared_ptr<const ToolInstaller> installer_;
};

}  // namespace

VELMORA_COMPONENT(ToolInstaller, 200, [](AppRegistry& app) {
    return std::make_shared<ToolInstaller>(app.require<ConfigService>());
});

VELMORA_INSTALLER(RuntimeInstaller, [](AppRegistry& app) -> std::shared_ptr<RuntimeInstaller> {
    // Wraps the registered ToolInstaller, so the launcher uses the same files as the assistant's
    // tools.
    return std::make_shared<ManagedRuntimes>(app.require<ToolInstaller>());
});

}  // namespace velmora
