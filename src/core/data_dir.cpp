/*
 * Finds the program's data directory, creates it with private access and keeps hold of it when it
 * is moved. `hold` opens it, exports its path as VELMORA_DATA_DIR and records both in one
 * process-wide Holding; `held` gives it back only while the variable still has that value. `moved`
 * tells whether the directory has left its place, and `reach` uses that to lead paths inside it
 * through the held handle. `from_env` and `create_private` pass their paths through `reach`.
 */
#include "core/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/held_dir.hpp"
#include "core/utf8_util.hpp"

namespace velmora::data_dir {
namespace {

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

struct Holding {
    std::mutex mu;
    std::shared_ptr<const HeldDir> dir;
    std::string exported;  // VELMORA_DATA_DIR as it was set when held
    std::string reported;  // the last finding logged
    std::function<void(const std::string&)> callback;
};

Holding& holding() {
    static Holding h;
    return h;
}

// `path` at or below `dir`: the part below it, else none.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& dir) {
    // Compares the text of the paths only, without touching the disk. Below "/d", "/d/x" gives "x"
    // and "/d" itself gives ".", while "/e" gives "../e" and is refused.
    const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel;
}

}  // namespace

void hold(const std::filesystem::path& dir) {
    // Opened first, so a failure leaves the variable and any earlier holding as they were.
    auto held = HeldDir::open(dir);
    const std::string name = held->path().string();
    if (::setenv("VELMORA_DATA_DIR", name.c_str(), 1) != 0) throw Error("set VELMORA_DATA_DIR failed");
    auto& h = holding();
    std::lock_guard lock(h.mu);
    h.dir = std::move(held);
    h.exported = name;
    h.reported.clear();
}

std::shared_ptr<const HeldDir> held() {
    auto& h = holding();
    std::shared_ptr<const HeldDir> dir;
    std::string exported;
    {
        std::lock_guard lock(h.mu);
        dir = h.dir;
        exported = h.exported;
    }
    const char* now = std::getenv("VELMORA_DATA_DIR");
    // A variable changed since `hold` means another directory is in use; with none returned,
    // `reach` and `through` leave paths as they are.
    if (!dir || !now || exported != now) return nullptr;
    return dir;
}

void on_moved(std::function<void(const std::string& text)> callback) {
    auto& h = holding();
    std::lock_guard lock(h.mu);
    h.callback = std::move(callback);
}

// Returns the finding on each call while the directory is out of place, but logs it and calls back
// only when the text differs from the last one reported.
std::optional<std::string> moved() {
    const auto dir = held();
    if (!dir) return std::nullopt;
    auto& h = holding();
    if (dir->in_place()) {
        // Back at its place: a later move is told again.
        std::lock_guard lock(h.mu);
        h.reported.clear();
        return std::nullopt;
    }
    const auto now = dir->now();
    const std::string was = dir->path().string();
    std::string text;
    if (!now) {
        text = fmt::format("the data directory {} was removed: the assistant's commands are refused until the "
                           "program is started again", was);
    } else if (*now == dir->path()) {
        text = fmt::format("the data directory {} is covered by another folder: the assistant's commands are "
                           "refused until it is uncovered", was);
    } else {
        text = fmt::format("the data directory is no longer at {}: it is now at {}. The assistant's commands are "
                           "refused until it is moved back, or the program is started again with "
                           "VELMORA_DATA_DIR={}", was, now->string(), now->string());
    }
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard lock(h.mu);
        // The text names the new place, so a further move elsewhere counts as a new finding.
        if (h.reported == text) return text;
        h.reported = text;
        // Copied so that it runs after the mutex is released: the callback may then call `moved`
        // or `on_moved` without a deadlock.
        callback = h.callback;
    }
    spdlog::error("[data] {}", text);
    if (callback) callback(text);
    return text;
}

namespace {

std::filesystem::path through_held(const HeldDir& dir, const std::filesystem::path& rel) {
    // "." stands for the directory itself and needs no joining.
    return rel == "." ? dir.through() : dir.through() / rel;
}

}  // namespace

std::filesystem::path reach(const std::filesystem::path& path) {
    const auto dir = held();
    if (!dir) return path;
    const auto rel = below(path, dir->path());
    // `moved` is asked last because it can log and call back; a path outside the directory does
    // not set that off.
    if (!rel || !moved()) return path;
    return through_held(*dir, *rel);
}

// Unlike `reach`, this leads a path inside the directory through the handle even while the
// directory is in its place.
std::filesystem::path through(const std::filesystem::path& path) {
    const auto dir = held();
    if (!dir) return path;
    const auto rel = below(path, dir->path());
    return rel ? through_held(*dir, *rel) : path;
}

std::filesystem::path resolve() {
    // A relative choice would move with the working folder.
    if (const char* dir = non_empty_env("VELMORA_DATA_DIR")) return std::filesystem::absolute(dir);
    // The base directory specification says to ignore a relative XDG_DATA_HOME.
    if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "velmora";
    }
    if (const char* home = non_empty_env("HOME")) {
        return std::filesystem::absolute(std::filesystem::path(home) / ".local" / "share" / "velmora");
    }
    throw Error("cannot determine the data directory: neither VELMORA_DATA_DIR, XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path from_env() {
    // There is no fallback to XDG_DATA_HOME or HOME as in `resolve`: the variable must be set
    // already, as `hold` does.
    const char* data = non_empty_env("VELMORA_DATA_DIR");
    // An empty value would place the stores in the working folder.
    if (!data || !utf8_util::is_valid(data)) throw Error("VELMORA_DATA_DIR not set");
    return reach(data);
}

void create_private(const std::filesystem::path& asked) {
    const auto dir = reach(asked);
    // `err` takes errno's value at the call, since building the message could change it.
    auto fail = [&](const char* what, int err) {
        return Error(std::string(what) + " " + dir.string() + ": " + std::strerror(err));
    };
    // Missing parents get the default mode; only the last directory is made private.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw Error("cannot create directory " + parent.string() + ": " + ec.message());
    }
    // mkdir's mode is cut by the umask, which only ever removes bits.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fail("cannot create directory", errno);
    struct stat st{};
    // EEXIST above may also mean a plain file, so the type is checked here.
    if (::stat(dir.c_str(), &st) != 0) throw fail("cannot stat", errno);
    if (!S_ISDIR(st.st_mode)) throw Error(dir.string() + " is not a directory");
    // Narrows an existing 0755 directory to 0700 and gives back owner bits the umask took. The
    // mask 07777 makes set-id and sticky bits count as a difference too.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
        throw fail("cannot set mode of", errno);
    }
}

}  // namespace velmora::data_dir
