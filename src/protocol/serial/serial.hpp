// Serial lines: the machine's ports, line settings, and an open port with a
// reader thread that hands what arrives over in chunks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::serial {

class SerialError : public Error {
public:
    enum class Kind { InvalidConfig, Unavailable, Unsupported, Io };
    static SerialError invalid_config(const std::string& text);
    static SerialError unavailable(const std::string& text);
    static SerialError unsupported();
    static SerialError io(const std::string& text);
    Kind kind() const { return kind_; }

private:
    SerialError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

enum class SerialParity : std::uint8_t { None = 0, Odd = 1, Even = 2 };
enum class SerialFlowControl : std::uint8_t { None = 0, Software = 1, Hardware = 2 };

// Trimmed and lower-cased: "", "n", "none" / "o", "odd" / "e", "even".
SerialParity parity_from_str_loose(std::string_view text);
// "", "none" / "xonxoff", "software" / "rtscts", "hardware".
SerialFlowControl flow_control_from_str_loose(std::string_view text);

struct SerialConfig {
    std::string port_name;
    std::uint32_t baud_rate = 0;
    std::uint8_t data_bits = 0;
    std::uint8_t stop_bits = 0;
    SerialParity parity = SerialParity::None;
    SerialFlowControl flow_control = SerialFlowControl::None;

    // The first failing check, as SerialError InvalidConfig.
    void validate() const;
};

// The device paths of the machine's serial ports; empty when listing fails.
std::vector<std::string> available_ports();
// The same over another device folder (and its sysfs view, when given).
std::vector<std::string> available_ports_in(const std::filesystem::path& dev_dir,
                                            const std::filesystem::path& sys_tty_dir);

// Chunks read from a port, from the reader thread to one consumer. Unbounded:
// the reader never waits for the consumer.
class ChunkQueue {
public:
    // Called after every push and at the end (outside the lock).
    void set_on_ready(std::function<void()> on_ready);
    void push(std::string chunk);
    void finish();
    // The oldest chunk, or nothing when none waits; `ended` is set when none
    // waits and none will come.
    std::optional<std::string> try_pop(bool& ended);

private:
    void ready();
    std::mutex mutex_;
    std::deque<std::string> chunks_;
    bool ended_ = false;
    std::function<void()> on_ready_;
};

class SerialSession {
public:
    static constexpr int kReadTimeoutMs = 50;
    static constexpr int kWriteTimeoutMs = 3000;
    static constexpr std::size_t kReadChunk = 4096;

    // Validates, opens and configures the port, starts its reader thread.
    // Throws SerialError. `given_up`, once set, tells a later open of the
    // port that this one lets go of it soon.
    static std::pair<std::shared_ptr<SerialSession>, std::shared_ptr<ChunkQueue>> open(
        const SerialConfig& config, std::shared_ptr<const std::atomic<bool>> given_up = nullptr);

    ~SerialSession();
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // The reader thread, once.
    std::optional<std::thread> take_reader();
    // Writes every byte (blocking, each step at most the write time-out).
    void write(std::string_view bytes);
    // Stops the reader at its next turn; returns at once.
    void close();

    struct Port;

private:
    SerialSession() = default;
    std::shared_ptr<Port> port_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::mutex reader_mutex_;
    std::optional<std::thread> reader_;
};

}  // namespace velmora::serial
