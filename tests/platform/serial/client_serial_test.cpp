#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "core/error.hpp"
#include "core/temp_dir.hpp"
#include "platform/module/serial/client_serial.hpp"
#include "support/async.hpp"
#include "support/socat_pair.hpp"

namespace velmora::test {
namespace client_serial_test {

using Row = Shared<entity::config_serial::Model>;

Row row_for(const std::string& port, std::int32_t baud = 115200, std::int16_t data_bits = 8,
            std::int16_t stop_bits = 1, std::string parity = "none", std::string flow = "") {
    entity::config_serial::Model m;
    m.id = "r1";
    m.port_name = port;
    m.baud_rate = baud;
    m.data_bits = data_bits;
    m.stop_bits = stop_bits;
    m.parity = std::move(parity);
    m.flow_control = std::move(flow);
    return Row(std::move(m));
}

class SerialEvents {
public:
    SerialEventSink sink() {
        return [this](RespEventSerial ev) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(ev));
            co_return;
        };
    }
    std::vector<int> codes() const {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& e : events_) out.push_back(e.code());
        return out;
    }
    std::string data() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& e : events_) {
            if (auto* d = std::get_if<RespEventSerial::Data>(&e.kind)) out += d->bytes;
        }
        return out;
    }
    std::string failed() const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (auto* f = std::get_if<RespEventSerial::Failed>(&e.kind)) return f->text;
        }
        return "";
    }

private:
    mutable std::mutex mutex_;
    std::vector<RespEventSerial> events_;
};

std::string error_of(boost::asio::awaitable<void> op) {
    try {
        run_async(std::move(op));
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "";
}

// The far end of the cable, read directly.
std::string read_far_end(int fd, std::size_t want) {
    std::string out;
    char buf[256];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(ClientSerial, stored_rows_become_line_settings_or_clear_errors) {
    auto c = ClientSerial::build_serial_config(row_for("/dev/ttyUSB0", 9600, 7, 2, " E ", "RTSCTS"));
    EXPECT_EQ(c.baud_rate, 9600u);
    EXPECT_EQ(c.data_bits, 7);
    EXPECT_EQ(c.parity, serial::SerialParity::Even);
    EXPECT_EQ(c.flow_control, serial::SerialFlowControl::Hardware);
    const std::pair<Row, const char*> refused[] = {
        {row_for("p", -1, 300), "invalid baud rate: -1"},
        {row_for("p", 9600, 300), "invalid data bits: 300"},
        {row_for("p", 9600, -1), "invalid data bits: -1"},
        {row_for("p", 9600, 8, 256), "invalid stop bits: 256"},
        {row_for("p", -1, 8, 1, "mark"), "invalid serial port configuration: unknown parity: mark"},
    };
    for (const auto& [row, message] : refused) {
        try {
            ClientSerial::build_serial_config(row);
            ADD_FAILURE() << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // Nine data bits pass here; the line layer refuses them when the port opens.
    EXPECT_EQ(ClientSerial::build_serial_config(row_for("p", 9600, 9)).data_bits, 9);
}

TEST(ClientSerial, opens_writes_reads_and_closes_a_line) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    int far = ::open(pair.b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);

    ClientSerial client;
    SerialEvents events;
    run_async(client.open(row_for(pair.a().string()), events.sink()));
    EXPECT_EQ(error_of(client.open(row_for(pair.a().string()), events.sink())), "serial already opened");

    run_async(client.write("AT\r\n"));
    EXPECT_EQ(read_far_end(far, 4), "AT\r\n");
    std::string reply = "OK\r\n";
    reply.push_back('\0');
    reply.push_back('\xff');
    ASSERT_EQ(::write(far, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_TRUE(eventually([&] { return events.data() == reply; }));

    run_async(client.close());
    run_async(client.close());
    EXPECT_EQ(events.codes().front(), 100);
    EXPECT_EQ(events.codes().back(), 101);
    EXPECT_EQ(error_of(client.write("x")), "Session not found or already closed");
    ::close(far);
}

TEST(ClientSerial, an_unplugged_line_ends_with_closed) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    ClientSerial client;
    SerialEvents events;
    run_async(client.open(row_for(pair.a().string()), events.sink()));
    pair.stop();
    EXPECT_TRUE(eventually([&] { return !events.codes().empty() && events.codes().back() == 101; }));
    run_async(client.close());
}

TEST(ClientSerial, a_port_that_does_not_open_sends_one_failure_and_can_be_retried) {
    ClientSerial client;
    SerialEvents events;
    const std::string missing = "/nonexistent/ttyUSB7";
    auto text = "Failed to open serial " + missing + ": serial port unavailable: " + missing +
                ": No such file or directory";
    EXPECT_EQ(error_of(client.open(row_for(missing), events.sink())), text);
    EXPECT_EQ(events.codes(), std::vector<int>{102});
    EXPECT_EQ(events.failed(), text);

    SerialEvents nine;
    EXPECT_EQ(error_of(client.open(row_for(missing, 9600, 9), nine.sink())),
              "Failed to open serial " + missing +
                  ": invalid serial port configuration: data bits must be 5-8, got 9");

    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready());
    SerialEvents later;
    run_async(client.open(row_for(pair.a().string()), later.sink()));
    EXPECT_TRUE(eventually([&] { return later.codes() == std::vector<int>{100}; }));
    run_async(client.close());
}

}  // namespace
}  // namespace velmora::test
