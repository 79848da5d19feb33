/*
 * Finds the shells installed on a Linux host, builds the arguments that make one of them run a
 * command, and slows a started command by lowering its priority. Discovery takes candidates in a
 * fixed order: the one named by SHELL, the entries of /etc/shells, then a fish found through PATH.
 * A collector drops repeated paths and turns the rest into descriptors. The cached list and the
 * lookup by id share one result built on first use, while calling discovery directly searches
 * again.
 */
#include "platform/module/shell/shell_discover.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlatform = "linux";

struct ShellCache {
    std::vector<ShellDescr> list;
    // Holds positions in `list`, so the list must not be reordered once this is filled. With
    // /bin/bash and a separate /usr/local/bin/bash, both stay listed under "linux.bash", but a
    // lookup finds only the earlier one.
    std::unordered_map<std::string, std::size_t> index;  // first entry of an id wins
};

const ShellCache& shell_cache() {
    // Built once per process; later changes to SHELL, PATH or /etc/shells are not seen through the
    // cache.
    static const ShellCache cache = [] {
        ShellCache c;
        c.list = ShellDiscoverLinux().discover();
        for (std::size_t i = 0; i < c.list.size(); ++i) c.index.try_emplace(c.list[i].shell_id, i);
        return c;
    }();
    return cache;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload makes a missing or unreachable path count as false instead of
    // throwing.
    return fs::is_regular_file(p, ec);
}

// Component-wise: "/bin//zsh" and "/bin/zsh" are one path. Two paths of one
// file under one name are one shell too ("/bin/bash" and "/usr/bin/bash"
// where /bin links to /usr/bin); a link under another name ("sh" to "dash")
// stays a shell of its own, as the program acts on the name it is run by.
bool same_path(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    std::error_code ec;
    return a.filename() == b.filename() && fs::equivalent(a, b, ec) && !ec;
}

struct Collector {
    std::vector<fs::path> taken;
    std::vector<ShellDescr> out;
    void add(const fs::path& p) {
        for (const auto& t : taken) {
            if (same_path(t, p)) return;
        }
        taken.push_back(p);
        out.push_back(ShellDiscoverLinux::shell_descriptor(p));
    }
};

std::optional<fs::path> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry traditionally means the current directory; it is not searched.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Each existing file /etc/shells lists, in its order, until `take` answers false.
template <class F>
void for_etc_shells(const fs::path& file, F take) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto text = utf8_util::trim(line);
        if (text.empty() || text.front() == '#') continue;
        fs::path p{std::string(text)};
        if (regular_file(p) && !take(std::move(p))) return;
    }
}

}  // namespace

std::vector<std::string> ShellDiscover::build_exec_args(const ShellDescr& descr, const std::string& command) const {
    if (!descr.exe) throw Error("shell.exe is not set");
    // Only the file name decides the arguments, so /usr/bin/fish and /opt/bin/fish are treated
    // alike.
    auto name = fs::path(*descr.exe).filename().string();
    if (name.empty() || !utf8_util::is_valid(name)) {
        throw Error("cannot resolve shell executable name: " + descr.shell_id);
    }
    if (name == "fish") return {"-c", command};
    return {"-lc", command};
}

std::vector<ShellDescr> ShellDiscover::discover_cached() const { return shell_cache().list; }

std::optional<ShellDescr> ShellDiscover::find_by_shell_id(const std::string& shell_id) const {
    const auto& cache = shell_cache();
    auto it = cache.index.find(shell_id);
    if (it == cache.index.end()) return std::nullopt;
    return cache.list[it->second];
}

ShellDiscoverLinux::ShellDiscoverLinux(fs::path etc_shells) : etc_shells_(std::move(etc_shells)) {}

// Stops at the first hit and builds no descriptors, so it costs less than a full discovery.
bool ShellDiscoverLinux::any() const {
    if (user_default_shell()) return true;
    bool found = false;
    for_etc_shells(etc_shells_, [&](const fs::path&) {
        found = true;
        return false;
    });
    return found || find_in_path("fish").has_value();
}

std::vector<ShellDescr> ShellDiscoverLinux::discover() const {
    Collector c;
    // Goes first so that the user's own shell wins the id lookup over another shell of the same
    // name.
    if (auto user = user_default_shell()) c.add(*user);
    for (const auto& p : read_etc_shells(etc_shells_)) c.add(p);
    // The analogue of a fish installed outside the system's list.
    if (auto fish = find_in_path("fish")) c.add(*fish);
    // A member of a local is not moved implicitly on return; without the move the list would be
    // copied.
    return std::move(c.out);
}

std::optional<fs::path> ShellDiscoverLinux::user_default_shell() {
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell || !utf8_util::is_valid(shell)) return std::nullopt;
    fs::path p(shell);
    if (!regular_file(p)) return std::nullopt;
    return p;
}

std::vector<fs::path> ShellDiscoverLinux::read_etc_shells(const fs::path& file) {
    std::vector<fs::path> out;
    for_etc_shells(file, [&](fs::path p) {
        out.push_back(std::move(p));
        return true;
    });
    return out;
}

ShellDescr ShellDiscoverLinux::shell_descriptor(const fs::path& path) {
    auto name = path.filename().string();
    // A name that cannot be used as text gives the id "linux.shell"; /usr/bin/zsh gives
    // "linux.zsh".
    if (name.empty() || !utf8_util::is_valid(name)) name = "shell";
    ShellDescr d;
    d.shell_id = std::string(kPlatform) + "." + name;
    d.description = resolve_shell_description(name);
    d.exe = path.string();
    d.supports_osc633 = true;
    return d;
}

std::string ShellDiscoverLinux::resolve_shell_description(const std::string& name) {
    static const std::unordered_map<std::string, std::string> known = {
        {"sh", "POSIX sh"},
        {"bash", "GNU Bash"},
        {"zsh", "Z shell (zsh)"},
        {"fish", "Fish shell"},
        {"dash", "Debian Almquist shell (dash)"},
        {"ksh", "KornShell (ksh)"},
        {"ksh93", "KornShell (ksh)"},
        {"csh", "C shell (csh)"},
        {"tcsh", "TENEX C shell (tcsh)"},
    };
    auto it = known.find(name);
    return it != known.end() ? it->second : "Unix shell (" + name + ")";
}

std::shared_ptr<ShellDiscover> native_shell_platform() { return std::make_shared<ShellDiscoverLinux>(); }

std::optional<int> nice_for_cpu_percent(std::int16_t percent) {
    if (percent < 1 || percent > 99) return std::nullopt;
    // The formula below would round to 0 here: 19 * 4 / 90 for 96. At the other end, 1 percent
    // would give 20, above the highest nice value of 19.
    if (percent >= 96) return 1;
    if (percent <= 10) return 19;
    // Integer division: 50 percent gives 950 / 90 = 10, and 95 percent gives 1.
    return 19 * (100 - percent) / 90;
}

void limit_cpu_rate(std::optional<pid_t> pid, std::int16_t percent) {
    auto nice = nice_for_cpu_percent(percent);
    if (!nice) return;
    // Checked after the percentage, so a missing pid is an error only when a limit was really
    // asked for.
    if (!pid) throw Error("the command has no pid, cpu limit was not applied");
    // Counted from our own priority when we run niced: the value alone would raise the
    // group above us, which a user without privileges is refused.
    errno = 0;
    // -1 is also a valid priority, so only errno, cleared beforehand, tells a failure apart.
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // At our own nice 5, a value of 10 becomes 15; at 12 it is capped at 19.
    if (errno == 0 && own > 0) nice = std::min(19, own + *nice);
    // The pid is used as a process group id, so the command must lead its own group; its children
    // in that group are slowed too.
    if (::setpriority(PRIO_PGRP, static_cast<id_t>(*pid), *nice) != 0) {
        throw Error("failed to lower priority pid=" + std::to_string(*pid) + " nice=" + std::to_string(*nice) +
                    " error=" + std::strerror(errno));
    }
}

}  // namespace velmora
