/*
 * Turns the text of procfs, sysfs and the mount table into processor, memory and disk figures. The
 * read_ functions parse, and reach the system only through the MachineReader they are given;
 * LinuxMachine makes the system calls. On the real root it keeps the memory and mount files open
 * between calls, each under its own mutex, while any other root sends both through file(). A
 * reading that fails leaves a figure empty, zero or out of the list and does not stop the others.
 */
#include "platform/desktop/system_info_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/utf8_util.hpp"

namespace velmora::system_info_linux {

namespace {

constexpr const char* kCpuFolder = "/sys/devices/system/cpu";

// "key : value" of a /proc line; the key and value trimmed.
std::optional<std::pair<std::string, std::string>> split_field(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The first colon splits, so later colons stay in the value.
    return std::make_pair(std::string(utf8_util::trim(std::string_view(line).substr(0, colon))),
                          std::string(utf8_util::trim(std::string_view(line).substr(colon + 1))));
}

// Mount fields escape blanks and backslashes as octal ("\040").
std::string unescape_mount(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash with fewer than three characters after it is copied as it stands. Otherwise
        // "/a\040b" becomes "/a b": "040" in octal is 32, a blank, and the loop's own step then
        // passes the last digit.
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) != 0) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// "cpu0", "cpu17": the logical processors among cpufreq, cpuidle, online and the like.
bool is_cpu_entry(const std::string& name) {
    // The length test keeps out a bare "cpu", for which all_of over no characters would be true.
    return name.size() > 3 && name.starts_with("cpu") &&
           std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::optional<std::string> trimmed_file(const MachineReader& machine, const std::string& path) {
    auto text = machine.file(path);
    if (!text) return std::nullopt;
    std::string value(utf8_util::trim(*text));
    if (value.empty()) return std::nullopt;
    return value;
}

using CorePairs = std::set<std::pair<std::string, std::string>>;

// The lines of a text as views; the memory and mounts are read at every chat round.
template <class F>
void for_lines(std::string_view text, F&& f) {
    // A final newline yields no extra empty line, but blank lines in between are passed on. The
    // views point into the caller's text, which must outlive them.
    while (!text.empty()) {
        const auto end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The next blank-separated field of `rest`, taken off it; empty when none is left.
std::string_view next_field(std::string_view& rest) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    while (i < rest.size() && blank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !blank(rest[j])) ++j;
    const std::string_view field = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return field;
}

// Offline processors have no topology and are not counted.
CorePairs topology_cores(const MachineReader& machine) {
    // Threads of one core share a pair and collapse in the set: cpu0 and cpu4, both package 0 and
    // core 0, count once. The package is part of the pair because core ids can repeat from one
    // package to the next.
    CorePairs cores;
    for (const auto& name : machine.names(kCpuFolder)) {
        if (!is_cpu_entry(name)) continue;
        const std::string topology = fmt::format("{}/{}/topology/", kCpuFolder, name);
        auto package = trimmed_file(machine, topology + "physical_package_id");
        auto core = trimmed_file(machine, topology + "core_id");
        if (package && core) cores.emplace(*package, *core);
    }
    return cores;
}

}  // namespace

std::filesystem::path LinuxMachine::under_root(const std::string& path) const {
    // Appending an absolute path would replace root_ altogether, so the leading slash goes first:
    // "/proc/meminfo" below "/tmp/tree" is "/tmp/tree/proc/meminfo".
    return root_ / std::filesystem::path(path).relative_path();
}

std::optional<std::string> LinuxMachine::file(const std::string& path) const {
    try {
        return read_whole_file(under_root(path));
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<std::string> LinuxMachine::names(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    // Opening and stepping both report through ec, so an error ends the loop without throwing and
    // the names gathered so far are returned.
    for (std::filesystem::directory_iterator it(under_root(folder), ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    return out;
}

std::optional<DiskSpace> LinuxMachine::space(const std::string& mount_point) const {
    struct statvfs vfs {};
    if (::statvfs(under_root(mount_point).c_str(), &vfs) != 0) return std::nullopt;
    // Both counts are in units of f_frsize, and f_bavail leaves out blocks reserved for root. 1000
    // blocks of 4096 give 4096000 bytes.
    return DiskSpace{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

LinuxMachine::~LinuxMachine() {
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
    if (memory_fd_ >= 0) ::close(memory_fd_);
}

namespace {

// The whole text of an open file read from its start; none on a read error.
std::optional<std::string> read_from_start(int fd) {
    std::string text;
    char buf[16384];
    // Reads until pread returns 0, since procfs files report no useful size. The explicit offset
    // leaves the descriptor's position alone, so the next call starts at 0 again.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

std::optional<std::string> LinuxMachine::memory() const {
    if (root_ != "/") return MachineReader::memory();
    std::lock_guard lock(memory_mu_);
    if (memory_fd_ < 0) memory_fd_ = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (memory_fd_ < 0) return MachineReader::memory();
    auto text = read_from_start(memory_fd_);
    if (!text) {
        ::close(memory_fd_);
        // Makes the next call open the file again, and keeps the destructor from closing a number
        // that may by then belong to another file.
        memory_fd_ = -1;
        return MachineReader::memory();
    }
    return text;
}

std::optional<std::string> LinuxMachine::mounts() const {
    if (root_ != "/") return MachineReader::mounts();
    std::lock_guard lock(mounts_mu_);
    if (mounts_fd_ >= 0) {
        // POLLPRI (with POLLERR) once the table changed since the last look.
        pollfd watch{mounts_fd_, POLLPRI, 0};
        // Polling comes before reading, so a change that lands during the read shows at the next
        // poll. Any result but 0, an error included, leads to a fresh read.
        if (::poll(&watch, 1, 0) == 0 && mounts_text_) return mounts_text_;
    } else {
        mounts_fd_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        if (mounts_fd_ < 0) return MachineReader::mounts();
    }
    auto text = read_from_start(mounts_fd_);
    if (!text) {
        ::close(mounts_fd_);
        mounts_fd_ = -1;
        mounts_text_.reset();
        return MachineReader::mounts();
    }
    mounts_text_ = text;
    return text;
}

std::string LinuxMachine::machine() const {
    struct utsname uts {};
    // uname describes the running kernel, so a different root does not change this answer.
    return ::uname(&uts) == 0 ? uts.machine : "";
}

CpuFacts read_cpu(const MachineReader& machine) {
    CpuFacts out;
    out.arch = machine.machine();
    std::istringstream in(machine.file("/proc/cpuinfo").value_or(""));
    std::string line;
    bool first = true;
    std::string physical;
    CorePairs listed;
    while (std::getline(in, line)) {
        if (line.empty()) {
            first = false;
            // A processor block without a "physical id" must not inherit the previous block's.
            physical.clear();
            continue;
        }
        auto field = split_field(line);
        if (!field) continue;
        if (first && field->first == "model name" && !field->second.empty() && !out.brand) out.brand = field->second;
        if (field->first == "physical id") physical = field->second;
        // Relies on "physical id" coming before "core id" within a block; without one the package
        // is the empty string.
        if (field->first == "core id") listed.emplace(physical, field->second);
    }
    // Some kernels list no core ids in /proc/cpuinfo (arm64), and some
    // containers hide sysfs: whichever tells.
    CorePairs cores = topology_cores(machine);
    // The listed pairs replace an empty topology and are never merged with it, as the two could
    // name the same core differently and count it twice.
    if (cores.empty()) cores = std::move(listed);
    if (!cores.empty()) out.cores = cores.size();
    return out;
}

MemoryFacts read_memory(const MachineReader& machine) {
    const std::string text = machine.memory().value_or("");
    std::optional<std::uint64_t> total, available;
    for_lines(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const auto key = utf8_util::trim(line.substr(0, colon));
        const bool is_total = key == "MemTotal";
        if (!is_total && key != "MemAvailable") return;
        const auto value = utf8_util::trim(line.substr(colon + 1));
        std::uint64_t kib = 0;
        // Parsing stops at the blank before the unit: "16384 kB" gives 16384, hence 16777216
        // bytes. Text without a number leaves 0.
        std::from_chars(value.data(), value.data() + value.size(), kib);
        (is_total ? total : available) = kib * 1024;
    });
    MemoryFacts out;
    out.total = total.value_or(0);
    // The min keeps the unsigned subtraction from wrapping. Without MemAvailable the total stands
    // in for it, so used is 0.
    out.used = out.total - std::min(out.total, available.value_or(out.total));
    return out;
}

std::vector<DiskFacts> read_disks(const MachineReader& machine) {
    std::vector<DiskFacts> out;
    std::set<std::string> seen;
    const std::string text = machine.mounts().value_or("");
    for_lines(text, [&](std::string_view rest) {
        const std::string_view device = next_field(rest);
        const std::string_view field = next_field(rest);
        if (field.empty()) return;
        const std::string mount = unescape_mount(std::string(field));
        // Block devices only: proc, sysfs, tmpfs and the like are no disks;
        // the root counts whatever backs it (an overlay in a container).
        if (!device.starts_with("/dev/") && mount != "/") return;
        // Space is asked for by mount point, so a second row for the same one would only repeat
        // the figures. The first row decides, even when its statvfs then fails.
        if (!seen.insert(mount).second) return;
        auto space = machine.space(mount);
        if (!space) return;
        out.push_back(DiskFacts{mount, space->available, space->total});
    });
    return out;
}

}  // namespace velmora::system_info_linux
