/*
 * Runs serial ports through termios: a background thread reads the device into a ChunkQueue, while
 * writes go to the descriptor from the caller's thread. SerialSession::open validates, opens,
 * takes the port exclusively, configures it and only then starts the reader. Session and reader
 * share the Port, so the descriptor closes when the last of them lets go, while close() frees the
 * line for others at once. A process-wide table of held devices lets a new open wait briefly for a
 * session that has been given up.
 */
#include "protocol/serial/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "core/utf8_util.hpp"

namespace velmora::serial {

namespace fs = std::filesystem;

SerialError SerialError::invalid_config(const std::string& text) {
    return SerialError(Kind::InvalidConfig, "invalid serial port configuration: " + text);
}
SerialError SerialError::unavailable(const std::string& text) {
    return SerialError(Kind::Unavailable, "serial port unavailable: " + text);
}
SerialError SerialError::unsupported() {
    return SerialError(Kind::Unsupported, "serial ports are not supported on this platform");
}
SerialError SerialError::io(const std::string& text) { return SerialError(Kind::Io, "serial port I/O error: " + text); }

namespace {

std::string loose(std::string_view text) {
    std::string out(utf8_util::trim(text));
    // tolower is undefined for negative values, which a plain char can have in non-ASCII text.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only rates with a termios constant are available; for another rate, such as 12345, the result is
// empty and configure fails.
std::optional<speed_t> speed_of(std::uint32_t baud) {
    static constexpr std::pair<std::uint32_t, speed_t> speeds[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (auto [b, s] : speeds) {
        if (b == baud) return s;
    }
    return std::nullopt;
}

// Applies the line settings to an open device; the system's error text on failure.
std::optional<std::string> configure(int fd, const SerialConfig& c) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::strerror(errno);
    ::cfmakeraw(&t);
    // CREAD turns the receiver on; CLOCAL ignores the modem control lines, so a cable without
    // carrier detect still works.
    t.c_cflag |= CREAD | CLOCAL;
    auto speed = speed_of(c.baud_rate);
    if (!speed) return "unsupported baud rate " + std::to_string(c.baud_rate);
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= c.data_bits == 5 ? CS5 : c.data_bits == 6 ? CS6 : c.data_bits == 7 ? CS7 : CS8;
    if (c.stop_bits == 2) t.c_cflag |= CSTOPB;
    else t.c_cflag &= ~CSTOPB;
    switch (c.parity) {
        case SerialParity::None: t.c_cflag &= ~(PARENB | PARODD); break;
        case SerialParity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case SerialParity::Even: t.c_cflag = (t.c_cflag | PARENB) & ~PARODD; break;
    }
    // Each case sets or clears CRTSCTS as well as the XON/XOFF bits, so the previous mode does not
    // linger beside the new one.
    switch (c.flow_control) {
        case SerialFlowControl::None:
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
        case SerialFlowControl::Software:
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag |= IXON | IXOFF;
            break;
        case SerialFlowControl::Hardware:
            t.c_cflag |= CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            break;
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::strerror(errno);
    return std::nullopt;
}

bool is_serial_name(const std::string& name) {
    static constexpr std::string_view prefixes[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyXRUSB", "ttyS", "rfcomm"};
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](std::string_view p) { return name.size() > p.size() && name.compare(0, p.size(), p) == 0; });
}

}  // namespace

SerialParity parity_from_str_loose(std::string_view text) {
    auto t = loose(text);
    if (t.empty() || t == "n" || t == "none") return SerialParity::None;
    if (t == "o" || t == "odd") return SerialParity::Odd;
    if (t == "e" || t == "even") return SerialParity::Even;
    throw SerialError::invalid_config("unknown parity: " + t);
}

SerialFlowControl flow_control_from_str_loose(std::string_view text) {
    auto t = loose(text);
    if (t.empty() || t == "none") return SerialFlowControl::None;
    if (t == "xonxoff" || t == "software") return SerialFlowControl::Software;
    if (t == "rtscts" || t == "hardware") return SerialFlowControl::Hardware;
    throw SerialError::invalid_config("unknown flow control: " + t);
}

void SerialConfig::validate() const {
    if (utf8_util::trim(port_name).empty()) throw SerialError::invalid_config("serial port name is empty");
    if (baud_rate == 0) throw SerialError::invalid_config("baud rate must not be 0");
    if (data_bits < 5 || data_bits > 8) {
        throw SerialError::invalid_config("data bits must be 5-8, got " + std::to_string(data_bits));
    }
    if (stop_bits != 1 && stop_bits != 2) {
        throw SerialError::invalid_config("stop bits must be 1 or 2, got " + std::to_string(stop_bits));
    }
}

// Lists in directory order, unsorted. The error_code overloads keep an unreadable directory from
// throwing: the result is empty, or holds what was found before the error.
std::vector<std::string> available_ports_in(const fs::path& dev_dir, const fs::path& sys_tty_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!is_serial_name(name)) continue;
        // Built-in UART slots exist whether or not a port is behind them.
        if (name.rfind("ttyS", 0) == 0 && !sys_tty_dir.empty()) {
            std::error_code sec;
            // The link's last component names the driver. A slot with no driver link, or with the
            // generic serial8250 driver, is left out.
            auto driver = fs::read_symlink(sys_tty_dir / name / "device" / "driver", sec).filename().string();
            if (sec || driver == "serial8250") continue;
        }
        struct stat st{};
        // stat follows symbolic links, so a link to a character device counts and a dangling one
        // is skipped.
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        out.push_back(utf8_util::to_lossy(it->path().string()));
    }
    return out;
}

std::vector<std::string> available_ports() { return available_ports_in("/dev", "/sys/class/tty"); }

// Calls the callback once right away, so chunks queued before it was set are not missed.
void ChunkQueue::set_on_ready(std::function<void()> on_ready) {
    {
        std::lock_guard lock(mutex_);
        on_ready_ = std::move(on_ready);
    }
    ready();
}

void ChunkQueue::push(std::string chunk) {
    {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(chunk));
    }
    ready();
}

void ChunkQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready();
}

// Copied under the lock and called outside it: the callback may call try_pop, which takes the same
// mutex and would otherwise deadlock. After a push it runs on the pushing thread, which for a
// session is the reader.
void ChunkQueue::ready() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mutex_);
        cb = on_ready_;
    }
    if (cb) cb();
}

// An empty result with ended false means nothing yet. The last chunk still comes with ended false;
// the call after it returns empty with ended true.
std::optional<std::string> ChunkQueue::try_pop(bool& ended) {
    std::lock_guard lock(mutex_);
    ended = ended_ && chunks_.empty();
    if (chunks_.empty()) return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

namespace {

// The ports this program holds, by device: an open that finds its port held
// by a session already given up waits for it to let go, where the lock
// alone would call the line busy for the moment the other still opens it.
using DeviceKey = std::pair<dev_t, ino_t>;
struct Holders {
    std::mutex mutex;
    std::condition_variable released;
    // The flag tells whether the holder's session has been given up; a null flag means that nobody
    // waits for it.
    std::map<DeviceKey, std::shared_ptr<const std::atomic<bool>>> given_up;
};
Holders& holders() {
    static Holders h;
    return h;
}
constexpr auto kGivenUpWait = std::chrono::seconds(2);

}  // namespace

// The descriptor closes only in the destructor, so a reader still in poll never sees its number
// reused by another file.
struct SerialSession::Port {
    int fd = -1;
    std::optional<DeviceKey> held;
    // Under the holders' lock, as the taking is: the entry erased is this
    // port's own, never that of an open which took the line since.
    void release() {
        if (!held) return;
        auto& h = holders();
        {
            std::lock_guard lock(h.mutex);
            // Exclusive mode goes before the lock: once unlocked, the line may belong to another
            // program, whose own exclusive mode must not be cleared.
            h.given_up.erase(*held);
            ::ioctl(fd, TIOCNXCL);
            ::flock(fd, LOCK_UN);
        }
        held.reset();
        h.released.notify_all();
    }
    ~Port() {
        release();
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Takes the port for this program alone, or says why not.
void hold(SerialSession::Port& port, const std::string& name, std::shared_ptr<const std::atomic<bool>> given_up) {
    struct stat st{};
    if (::fstat(port.fd, &st) != 0) throw SerialError::unavailable(name + ": " + std::strerror(errno));
    // Device and inode identify the node, so two paths linked to one port share a key.
    const DeviceKey key{st.st_dev, st.st_ino};
    auto& h = holders();
    const auto deadline = std::chrono::steady_clock::now() + kGivenUpWait;
    std::unique_lock lock(h.mutex);
    for (;;) {
        // Non-blocking, because a blocking flock would keep the mutex that release() needs.
        if (::flock(port.fd, LOCK_EX | LOCK_NB) == 0) break;
        // Saved before other calls can change errno; EBUSY gives a clearer message than
        // "temporarily unavailable".
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        auto it = h.given_up.find(key);
        const bool going = it != h.given_up.end() && it->second && it->second->load();
        // Fails at once unless the holder is a given-up session of this program. The wait lets go
        // of the mutex, and each wake-up tries the lock again.
        if (!going || h.released.wait_until(lock, deadline) == std::cv_status::timeout) {
            throw SerialError::unavailable(name + ": " + std::strerror(err));
        }
    }
    h.given_up[key] = std::move(given_up);
    // Set only once the lock is ours, so a failed open never erases the holder's entry.
    port.held = key;
    lock.unlock();
    ::ioctl(port.fd, TIOCEXCL);
}

void reader_loop(std::shared_ptr<SerialSession::Port> port, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<ChunkQueue> queue) {
    std::string buffer(SerialSession::kReadChunk, '\0');
    while (!stop->load()) {
        // The time-out bounds how long a stop request goes unnoticed on a silent line.
        pollfd p{port->fd, POLLIN, 0};
        int ready = ::poll(&p, 1, SerialSession::kReadTimeoutMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        ssize_t n = ::read(port->fd, buffer.data(), buffer.size());
        if (n > 0) {
            queue->push(buffer.substr(0, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A read error, or a readable line that yields nothing (hung up): the end.
        break;
    }
    queue->finish();
}

}  // namespace

// If a step throws, the Port's destructor gives the line back and closes the descriptor, so a
// failed open leaves nothing held.
std::pair<std::shared_ptr<SerialSession>, std::shared_ptr<ChunkQueue>> SerialSession::open(
    const SerialConfig& config, std::shared_ptr<const std::atomic<bool>> given_up) {
    config.validate();
    auto port = std::make_shared<Port>();
    // O_NONBLOCK keeps open from waiting for a carrier and lets reads and writes return at once;
    // O_NOCTTY keeps the device from becoming the controlling terminal.
    port->fd = ::open(config.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) throw SerialError::unavailable(config.port_name + ": " + std::strerror(errno));
    // One session per port, as terminal programs keep it: a port another
    // session holds (of this program or another) is busy, and while this
    // one holds it no other open of the line is let through.
    hold(*port, config.port_name, std::move(given_up));
    // Only after hold, so that the settings of a line another session holds are not changed.
    if (auto err = configure(port->fd, config)) throw SerialError::unavailable(config.port_name + ": " + *err);

    std::shared_ptr<SerialSession> session(new SerialSession());
    session->port_ = port;
    session->stop_ = std::make_shared<std::atomic<bool>>(false);
    auto queue = std::make_shared<ChunkQueue>();
    try {
        // Captures the shared parts, not the session, so the session can be destroyed while the
        // thread runs.
        session->reader_.emplace([port, stop = session->stop_, queue] {
            pthread_setname_np(pthread_self(), "serial-reader");
            reader_loop(port, stop, queue);
        });
    } catch (const std::system_error& e) {
        throw SerialError::unavailable(config.port_name + ": failed to spawn thread");
    }
    return {session, queue};
}

SerialSession::~SerialSession() {
    close();
    std::lock_guard lock(reader_mutex_);
    // A reader nobody took ends by itself within one read time-out.
    if (reader_ && reader_->joinable()) reader_->detach();
}

std::optional<std::thread> SerialSession::take_reader() {
    std::lock_guard lock(reader_mutex_);
    // Exchanged rather than moved out, which would leave reader_ engaged with an empty thread. The
    // caller takes on joining or detaching it.
    return std::exchange(reader_, std::nullopt);
}

void SerialSession::write(std::string_view bytes) {
    using clock = std::chrono::steady_clock;
    while (!bytes.empty()) {
        // Renewed after each partial write: the limit is on a stall, not on the whole transfer.
        auto deadline = clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        ssize_t n = -1;
        for (;;) {
            n = ::write(port_->fd, bytes.data(), bytes.size());
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) throw SerialError::io("Operation timed out");
            pollfd p{port_->fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
        if (n < 0) throw SerialError::io(std::strerror(errno));
        // Without this the loop could repeat forever on writes that make no progress.
        if (n == 0) throw SerialError::io("serial port wrote 0 bytes");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SerialSession::close() {
    // exchange lets one caller through, so repeated or concurrent calls release the port once.
    if (!stop_ || stop_->exchange(true)) return;
    // The line is free for the next session at once, though the reader lets
    // go of the device only at its next turn.
    port_->release();
}

}  // namespace velmora::serial
