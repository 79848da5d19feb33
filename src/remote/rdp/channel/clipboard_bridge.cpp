/*
 * Moves clipboard content both ways between an RDP session and the local desktop. Remote text,
 * HTML, images and files go to ClipboardAccess, files by way of a fresh folder on disk whose
 * top-level paths are announced. Local snapshots become a LocalClipboard whose file list comes
 * from walking the copied folders, and read_file_range supplies the bytes of an offered file.
 * Pastes share one staging folder and one lock across sessions.
 */
#include <algorithm>
#include "remote/rdp/channel/clipboard_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/clipboard_file_util.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::rdp::clipboard_bridge {

namespace fs = std::filesystem;

namespace {

// The FILETIME of the Unix epoch, in ticks of 100 ns; a modification time of 0 seconds maps to
// exactly this value.
constexpr std::uint64_t kEpochFiletime = 116444736000000000ull;

// Pastes of every session are staged and cleaned up under this one lock.
std::mutex& staging_mutex() {
    static std::mutex m;
    return m;
}

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

std::string lossy(const fs::path& p) { return utf8_util::to_lossy(p.string()); }

// Compares whole path components, so /a/bc is not inside /a/b as a string prefix test would say.
// The root counts as inside itself.
bool inside(const fs::path& root, const fs::path& p) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

void make_dir(const fs::path& p) {
    // Each missing level is made for the user alone.
    std::error_code ec;
    fs::path at;
    // The path grows by one component per turn; a level that already exists is accepted as it is.
    for (const auto& part : p) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error(fmt::format("failed to create clipboard directory {}: {}", quoted(p), std::strerror(errno)));
    }
}

void write_file(const fs::path& p, const Bytes& data) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. An existing file
    // is emptied first, so of two entries with the same name the later one stays.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error(fmt::format("failed to write clipboard file {}: {}", quoted(p), std::strerror(errno)));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved because close may change it.
            int err = errno;
            ::close(fd);
            throw Error(fmt::format("failed to write clipboard file {}: {}", quoted(p), std::strerror(err)));
        }
        done += std::size_t(n);
    }
    ::close(fd);
}

// Empty pieces are kept so that the caller can reject them: "a\\b" with a doubled separator gives
// "a", "" and "b". An empty name gives one empty piece, so the result always has a front element.
std::vector<std::string_view> split_name(std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            pieces.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// One Walk serves a whole snapshot, so the entry limit counts all copied items together.
struct Walk {
    std::vector<cliprdr::FileEntry>& files;
    // Folders on the current path, to cut off links that lead back up.
    std::set<std::pair<dev_t, ino_t>> ancestors;
};

// Adds the entry, then its children, so a folder precedes its contents. Names are joined with
// backslashes from the copied item down, while the local path is kept for reading. A folder at
// kMaxWalkDepth is still listed but not opened.
void collect_entry(const fs::path& path, const std::string& name, Walk& walk, int depth) {
    if (walk.files.size() >= kMaxWalkEntries) return;
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return;
    // A time before 1970 would wrap in the unsigned conversion below, so such an entry is left
    // out.
    if (s.st_mtim.tv_sec < 0) return;
    bool dir = S_ISDIR(s.st_mode);
    // Ancestors alone are checked: a folder reached twice by separate branches is listed twice,
    // but a loop ends here.
    if (dir && walk.ancestors.count({s.st_dev, s.st_ino})) return;
    walk.files.push_back({lossy(path), name, std::uint64_t(s.st_size),
                          std::uint64_t(s.st_mtim.tv_sec) * 10000000ull + kEpochFiletime, dir});
    if (!dir || depth >= kMaxWalkDepth) return;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return;
    walk.ancestors.insert({s.st_dev, s.st_ino});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        collect_entry(it->path(), name + "\\" + lossy(it->path().filename()), walk, depth + 1);
    }
    // Removed on the way out, so siblings do not mistake this folder for their ancestor.
    walk.ancestors.erase({s.st_dev, s.st_ino});
}

}  // namespace

// A CR LF pair and a lone CR each become one LF: "a\r\nb\rc" gives "a\nb\nc".
std::string to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\r') {
            out += "\r\n";
        } else if (ch == '\n') {
            // The CR before this LF has already written the full pair, so "a\r\nb\n" becomes
            // "a\r\nb\r\n" with nothing doubled.
            if (i == 0 || text[i - 1] != '\r') out += "\r\n";
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

void write_text(ClipboardAccess& clipboard, const std::string& text) { clipboard.set_text(to_lf(text)); }

void write_html(ClipboardAccess& clipboard, const std::string& html) { clipboard.set_html(html); }

// Checks the leading signature and, for BMP, a minimum of 14 bytes; the image is not decoded here
// and is passed on unchanged.
void write_image(ClipboardAccess& clipboard, ByteView encoded) {
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bool png = encoded.size() >= 8 && std::memcmp(encoded.data(), kPng, 8) == 0;
    bool bmp = encoded.size() >= 14 && encoded[0] == 'B' && encoded[1] == 'M';
    if (!png && !bmp) throw Error("unsupported clipboard image format");
    clipboard.set_image(encoded);
}

fs::path clip_staging_dir() {
    fs::path dir = data_dir::from_env() / "rdp" / "clip";
    data_dir::create_private(dir.parent_path());
    data_dir::create_private(dir);
    return dir;
}

fs::path write_remote_files(ClipboardAccess& clipboard, const std::vector<cliprdr::RemoteFile>& files) {
    // Held to the end: the cleanup below deletes the other folders, which could include one that
    // another session is still filling.
    std::lock_guard lock(staging_mutex());
    fs::path staging = clip_staging_dir();
    // mkdtemp replaces the six X characters in this buffer, so the real folder name is read from
    // it afterwards.
    std::string tmpl = (staging / "paste-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw Error(fmt::format("failed to create clipboard directory {}: {}", quoted(staging), std::strerror(errno)));
    fs::path paste = tmpl;
    try {
        std::vector<std::string> top;
        for (const auto& f : files) {
            fs::path target = paste;
            auto pieces = split_name(f.name);
            for (auto piece : pieces) {
                // Checked piece by piece before anything is written for this file; a bad name
                // abandons the whole paste through the handler below.
                if (piece.empty() || piece == "." || piece == "..")
                    throw Error(fmt::format("invalid cliprdr file name: {}", f.name));
                target /= fs::path(std::string(piece));
            }
            if (!inside(paste, target.lexically_normal()))
                throw Error(fmt::format("cliprdr file path escapes the staging directory: {}", f.name));
            if (f.is_directory) {
                make_dir(target);
            } else {
                make_dir(target.parent_path());
                write_file(target, f.data);
            }
            // Files of one folder share a top-level path: docs\a.txt and docs\b.txt put "docs" on
            // the clipboard once.
            std::string first = lossy(paste / fs::path(std::string(pieces.front())));
            if (std::find(top.begin(), top.end(), first) == top.end()) top.push_back(first);
        }
        // Last step inside the try block, so a clipboard that refuses the paths also gets the new
        // folder removed.
        clipboard.set_files(top);
    } catch (...) {
        // Never on the clipboard: nothing can refer to it.
        std::error_code ec;
        fs::remove_all(paste, ec);
        throw;
    }
    // Older pastes go only now that the new one is on the clipboard.
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path() == paste) continue;
        std::error_code rm;
        // A folder that cannot be removed is passed over, and the next paste tries it again.
        fs::remove_all(it->path(), rm);
    }
    return paste;
}

LocalClipboard from_snapshot(const ClipboardSnapshot& snapshot) {
    LocalClipboard out;
    out.text = to_crlf(snapshot.text);
    // The walk appends straight to out.files through its reference.
    Walk walk{out.files, {}};
    for (const auto& entry : snapshot.files) {
        fs::path path = clipboard_file_util::strip_file_uri(entry);
        fs::path name = path.filename();
        // "/a/b/" names b; a root or a parent reference names nothing.
        while (!path.empty() && path != path.root_path() && (name.empty() || name == ".")) {
            path = path.parent_path();
            name = path.filename();
        }
        if (name.empty() || name == "." || name == "..") continue;
        collect_entry(path, lossy(name), walk, 0);
    }
    out.html = snapshot.html;
    if (snapshot.image)
        out.image = cliprdr::LocalImage{snapshot.image->rgba, snapshot.image->png, snapshot.image->width,
                                        snapshot.image->height};
    return out;
}

Bytes read_file_range(const std::string& path, const cliprdr::FileContentsRequest& request) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0)
        throw Error(fmt::format("failed to read file metadata {}: {}", path, std::strerror(errno)));
    std::uint64_t size = std::uint64_t(s.st_size);
    if (request.size_only) {
        Bytes out(8);
        // The size goes out as eight little-endian bytes: 258 becomes 02 01 and six zeros.
        for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(size >> (8 * i));
        return out;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("failed to open file {}: {}", path, std::strerror(errno)));
    // A position at or past the end leaves 0 bytes, which gives an empty answer rather than an
    // error.
    std::uint64_t left = request.position < size ? size - request.position : 0;
    // One answer holds at most one range of the channel.
    std::size_t count = std::size_t(std::min<std::uint64_t>({request.requested, left, cliprdr::kMaxRange}));
    Bytes out(count, 0);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, out.data() + got, count - got, off_t(request.position + got));
        if (n < 0 && errno == EINTR) continue;
        // The count was cut to the size seen by stat, so reaching the end early means the file
        // shrank; that is an error, not a short answer.
        if (n <= 0) {
            int err = n == 0 ? EIO : errno;
            ::close(fd);
            throw Error(fmt::format("failed to read file {}: {}", path, n == 0 ? "unexpected end of file" : std::strerror(err)));
        }
        got += std::size_t(n);
    }
    ::close(fd);
    return out;
}

}  // namespace velmora::rdp::clipboard_bridge
