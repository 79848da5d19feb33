// What a sandbox hides and shows, and the plan of its mounts, made before it starts.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/held_dir.hpp"
#include "core/temp_root.hpp"
#include "sandbox/sandbox_filter.hpp"
#include "sandbox/sandbox_init.h"
#include "sandbox/sandbox_network.hpp"

namespace velmora {

namespace fs = std::filesystem;
const std::vector<std::string>& sandbox_private_dirs() {
    // /run holds the sockets of local services, which a read-only mount still
    // lets one connect to. /dev/shm is the sandbox's own in every form.
    static const std::vector<std::string> dirs = {"/tmp", "/var/tmp", "/run"};
    return dirs;
}

namespace {

constexpr const char* kDataDirWhat = "the data directory";

// The data directory, held, where one is in use (a part tried alone may run
// without); the program's temporary folder, held, where none is.
std::vector<HeldHidden> held_folders() {
    std::vector<HeldHidden> out;
    if (const char* env = std::getenv("VELMORA_DATA_DIR"); env && *env) {
        if (auto text = data_dir::moved()) throw SandboxUnavailable(*text);
        auto dir = data_dir::held();
        if (!dir) {
            try {
                dir = HeldDir::open(data_dir::from_env());
            } catch (const std::exception& e) {
                throw SandboxUnavailable(fmt::format("the sandbox's hidden folders: {} {}", kDataDirWhat, e.what()));
            }
        }
        out.push_back({kDataDirWhat, std::move(dir)});
    }
    // Inside the data directory, it is covered with it.
    if (temp_root::in_data_dir()) return out;
    try {
        out.push_back({"the program's temporary folder", temp_root::held()});
    } catch (const std::exception& e) {
        throw SandboxUnavailable(fmt::format("the sandbox's hidden folders: the program's temporary folder: {}", e.what()));
    }
    return out;
}

}  // namespace

SandboxSpec assistant_sandbox(SandboxKind kind, std::vector<std::string> shown) {
    SandboxSpec spec;
    spec.read_only = kind == SandboxKind::ReadOnlyShell;
    spec.unix_sockets = kind == SandboxKind::Server;
    spec.shown = std::move(shown);
    spec.held = held_folders();
    return spec;
}

namespace {

// `path` is `dir` or lies below it (both lexically normal and absolute).
bool within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // the trailing "" of "/a/"
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// The folders a command may write in: the home and the temporary folders,
// as they are now (links resolved), an outer one before those inside it. A
// home at the root would make the whole system writable: then none.
std::vector<std::string> writable_folders() {
    std::vector<fs::path> asked = {"/tmp", "/var/tmp"};
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = ::getpwuid(::geteuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (home && home[0] == '/') asked.emplace_back(home);
    std::vector<std::string> out;
    for (const auto& a : asked) {
        std::error_code ec;
        const auto at = fs::canonical(a, ec);
        // One this user cannot write in stays as it is, read-only.
        if (ec || !fs::is_directory(at, ec) || at == at.root_path() || ::access(at.c_str(), W_OK | X_OK) != 0) continue;
        out.push_back(at.string());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::erase_if(out, [&](const std::string& p) {
        return std::any_of(out.begin(), out.end(), [&](const std::string& o) {
            return o != p && p.starts_with(o) && (o == "/" || p[o.size()] == '/');
        });
    });
    return out;
}

fs::path resolved(const std::string& path) {
    std::error_code ec;
    auto r = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : r;
}
// The init's file beside the program's own, opened once: a sandbox's first
// process executes it by this descriptor, whatever its mounts show.
int sandbox_init(std::string& error) {
    static std::mutex mu;
    static int fd = -1;
    std::lock_guard lock(mu);
    if (fd >= 0) return fd;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path path = exe.parent_path() / VELMORA_SANDBOX_INIT_NAME;
    fd = ec ? -1 : ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        error = fmt::format("the sandbox's init {} cannot be opened: {}", path.string(),
                            ec ? ec.message() : std::strerror(errno));
    }
    return fd;
}

}  // namespace

SandboxEntry::SandboxEntry(const SandboxSpec& spec)
    : read_only_(spec.read_only),
      uid_map_(fmt::format("{} {} 1", ::geteuid(), ::geteuid())),
      gid_map_(fmt::format("{} {} 1", ::getegid(), ::getegid())) {
    auto hide = [&](std::string what, std::shared_ptr<const HeldDir> dir, const std::string& asked) {
        const auto now = dir->now();
        if (!now) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {} was removed", what, dir->path().string());
        } else if (!asked.empty() && *now != fs::path(asked).lexically_normal()) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {} is reached through a link", what, asked);
        }
        if (!hidden_error_.empty()) return;
        hidden_.push_back({std::move(what), now->string(), dir->dev(), dir->ino(), std::move(dir)});
    };
    for (const auto& h : spec.held) hide(h.what, h.dir, "");
    for (const auto& path : spec.hidden) {
        // Named by its path: held as it is now.
        try {
            hide(kDataDirWhat, HeldDir::open(path), path);
        } catch (const std::exception& e) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {}", kDataDirWhat, e.what());
        }
    }
    // Every folder above a hidden one but the root, each once, a folder before those inside it.
    for (const auto& h : hidden_) {
        for (fs::path up = fs::path(h.path).parent_path(); up.has_relative_path(); up = up.parent_path()) {
            if (std::find(locks_.begin(), locks_.end(), up.string()) == locks_.end()) locks_.push_back(up.string());
        }
    }
    std::sort(locks_.begin(), locks_.end());
    if (read_only_) covered_ = sandbox_private_dirs();
    else writable_ = writable_folders();
    writable_trees_.assign(writable_.size(), -1);
    std::error_code ec;
    here_ = fs::current_path(ec).string();
    std::vector<std::pair<std::string, bool>> asked;  // a folder and whether it is writable
    for (const auto& p : spec.shown_read_only) asked.emplace_back(p, false);
    for (const auto& p : spec.shown) asked.emplace_back(p, true);
    for (const auto& [shown, writable] : asked) {
        const fs::path target = fs::path(shown).lexically_normal();
        std::optional<std::size_t> under;
        for (std::size_t h = 0; h < hidden_.size(); ++h) {
            // Strictly below: showing the hidden folder itself would show all of it.
            const fs::path dir = fs::path(hidden_[h].path);
            if (within(target, dir) && !within(dir, target)) under = h;
        }
        if (!under) {
            // Seen as it is anyway, but not as asked (read-only, or judged).
            if (hidden_error_.empty()) {
                hidden_error_ = fmt::format("the sandbox's bind mounts: {} lies in no hidden folder", target.string());
            }
            continue;
        }
        // Every folder from the hidden one down to the shown one, made in its cover.
        const fs::path rel = target.lexically_relative(hidden_[*under].path);
        fs::path at;
        for (const auto& part : rel) {
            at /= part;
            const bool made = std::any_of(make_dirs_.begin(), make_dirs_.end(),
                                          [&](const Made& m) { return m.under == *under && m.rel == at.string(); });
            if (!made) make_dirs_.push_back({*under, at.string()});
        }
        shown_.push_back({target.string(), *under, rel.string(), writable});
    }
    // A folder is mounted before those inside it, which would otherwise be covered.
    std::stable_sort(shown_.begin(), shown_.end(), [](const Shown& a, const Shown& b) { return a.path < b.path; });
    filter_ = sandbox_filter::program(!spec.unix_sockets);
    init_ = sandbox_init(init_error_);
    if (!read_only_) {
        bridge_port_ = sandbox_network::bridge_port();
        network_ = sandbox_network::plan();
    }
    // Untouched until a child reads its mount table into it: costs nothing before.
    void* shared = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shared == MAP_FAILED) {
        if (hidden_error_.empty()) hidden_error_ = fmt::format("the sandbox's descriptors: {}", std::strerror(errno));
    } else {
        shared_ = static_cast<char*>(shared);
    }
    trees_.assign(shown_.size(), -1);
    held_fds_.assign(hidden_.size(), -1);
    covers_.assign(hidden_.size(), -1);
}

SandboxEntry::~SandboxEntry() {
    if (shared_) ::munmap(shared_, kSharedSize);
}

std::optional<std::string> SandboxEntry::hidden_work_dir(const std::string& dir) const {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path at = resolved(dir);
    for (const auto& h : hidden_) {
        if (within(at, resolved(h.path))) {
            return fmt::format("working directory {} is inside {}, which is hidden from the assistant's commands", dir,
                               h.what);
        }
    }
    if (!read_only_) return std::nullopt;
    for (const auto& p : sandbox_private_dirs()) {
        if (within(at, resolved(p))) {
            return fmt::format(
                "working directory {} is hidden from the read-only shell (temporary folders are private to it)", dir);
        }
    }
    return std::nullopt;
}

}  // namespace velmora
