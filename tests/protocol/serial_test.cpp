/*
 * Checks the serial port code in three parts: reading and validating settings, sessions that move
 * bytes between the two ends of a socat pair, and listing the devices in a directory. The session
 * tests open an end through line(), write on one side and collect with drain() what reaches the
 * other side's queue. Opening gives a session and its queue; the reader is taken from the session
 * separately, and the test joins it. Tests that use a socat pair assert that it is ready before
 * they touch its ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include "core/temp_dir.hpp"
#include "protocol/serial/serial.hpp"
#include "support/socat_pair.hpp"

namespace velmora::serial {
namespace serial_test {

using test::SocatPair;
using test::TempDir;

SerialConfig line(const std::filesystem::path& port) {
    return SerialConfig{port.string(), 115200, 8, 1, SerialParity::None, SerialFlowControl::None};
}

// Everything the queue holds until `total` bytes came or the time is up.
std::vector<std::string> drain(ChunkQueue& q, std::size_t total) {
    std::vector<std::string> chunks;
    std::size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop counts bytes, not chunks, because one write may arrive in several pieces. The last
    // chunk is kept whole, so the result can exceed `total`. After five seconds it returns what it
    // has, and the caller's comparison fails instead of the test hanging.
    while (got < total && std::chrono::steady_clock::now() < until) {
        bool ended = false;
        if (auto c = q.try_pop(ended)) {
            got += c->size();
            chunks.push_back(std::move(*c));
        } else {
            // The flag is looked at only after a pop that gave nothing, so a chunk is never thrown
            // away because the end was seen.
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return chunks;
}

TEST(Serial, loose_words_for_parity_and_flow_control) {
    // Blank text means None, and neither case nor surrounding spaces matter.
    const std::pair<const char*, SerialParity> parities[] = {
        {"", SerialParity::None}, {"   ", SerialParity::None}, {"N", SerialParity::None},
        {" none ", SerialParity::None}, {"o", SerialParity::Odd}, {"ODD", SerialParity::Odd},
        {"e", SerialParity::Even}, {"Even", SerialParity::Even},
    };
    for (auto [text, p] : parities) EXPECT_EQ(parity_from_str_loose(text), p) << text;
    const std::pair<const char*, SerialFlowControl> flows[] = {
        {"RTSCTS", SerialFlowControl::Hardware}, {"hardware", SerialFlowControl::Hardware},
        {"xonxoff", SerialFlowControl::Software}, {"Software", SerialFlowControl::Software},
        {"", SerialFlowControl::None},
    };
    for (auto [text, f] : flows) EXPECT_EQ(flow_control_from_str_loose(text), f) << text;
    // The slash spellings are refused although "xonxoff" and "RTSCTS" pass. The message repeats
    // the text as given.
    const std::pair<const char*, const char*> refused[] = {
        {"mark", "invalid serial port configuration: unknown parity: mark"},
        {"xon/xoff", "invalid serial port configuration: unknown flow control: xon/xoff"},
        {"rts/cts", "invalid serial port configuration: unknown flow control: rts/cts"},
    };
    for (auto [text, message] : refused) {
        try {
            if (std::string_view(text) == "mark") parity_from_str_loose(text);
            else flow_control_from_str_loose(text);
            ADD_FAILURE() << text;
        } catch (const SerialError& e) {
            EXPECT_EQ(e.message(), message);
            EXPECT_EQ(e.kind(), SerialError::Kind::InvalidConfig);
        }
    }
}

TEST(Serial, validate_reports_the_first_failing_check) {
    // The first three rows break more than one rule, so the message shows the order of the checks:
    // name, baud rate, data bits, stop bits. Row two has a baud rate of 0, 9 data bits and 0 stop
    // bits, yet only the baud rate is reported. A null message marks a valid row.
    const std::pair<SerialConfig, const char*> cases[] = {
        {{"  ", 0, 8, 1}, "serial port name is empty"},
        {{"/dev/x", 0, 9, 0}, "baud rate must not be 0"},
        {{"/dev/x", 9600, 9, 0}, "data bits must be 5-8, got 9"},
        {{"/dev/x", 9600, 8, 0}, "stop bits must be 1 or 2, got 0"},
        {{" /dev/x ", 9600, 5, 2}, nullptr},
    };
    for (const auto& [config, message] : cases) {
        if (!message) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << message;
        } catch (const SerialError& e) {
            EXPECT_EQ(e.message(), std::string("invalid serial port configuration: ") + message);
        }
    }
}

TEST(Serial, a_missing_port_is_unavailable) {
    try {
        SerialSession::open(line("/nonexistent/ttyUSB9"));
        FAIL();
    } catch (const SerialError& e) {
        EXPECT_EQ(e.kind(), SerialError::Kind::Unavailable);
        EXPECT_EQ(e.message(), "serial port unavailable: /nonexistent/ttyUSB9: No such file or directory");
    }
}

TEST(Serial, carries_a_burst_both_ways_in_order_and_stops_on_close) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    auto [a, qa] = SerialSession::open(line(pair.a()));
    auto [b, qb] = SerialSession::open(line(pair.b()));
    auto reader_a = a->take_reader();
    ASSERT_TRUE(reader_a);

    std::string burst;
    // Since 7 and 256 share no factor, every 256 bytes in a row hold each byte value once (0, 7,
    // ..., 252, 3, ...). Control characters are thus included, and a line that translated or
    // swallowed one would change the joined text.
    for (int i = 0; i < 10000; ++i) burst.push_back(static_cast<char>(i * 7 % 256));
    a->write(burst);
    auto chunks = drain(*qb, burst.size());
    std::string joined;
    for (const auto& c : chunks) {
        EXPECT_LE(c.size(), SerialSession::kReadChunk);
        EXPECT_FALSE(c.empty());
        joined += c;
    }
    EXPECT_EQ(joined, burst);

    b->write("pong");
    b->write("");
    auto back = drain(*qa, 4);
    std::string pong;
    for (auto& c : back) pong += c;
    EXPECT_EQ(pong, "pong");

    auto reader = b->take_reader();
    ASSERT_TRUE(reader);
    // The reader can be taken only once; a second call gives an empty result.
    EXPECT_FALSE(b->take_reader());
    b->close();
    reader->join();  // ends within one read time-out
    bool ended = false;
    // The burst was drained before and the reader has ended, so a single pop meets the end of the
    // queue.
    qb->try_pop(ended);
    EXPECT_TRUE(ended);
    a->close();
    reader_a->join();
}

TEST(Serial, the_reader_ends_when_the_line_goes_away) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    auto [a, qa] = SerialSession::open(line(pair.a()));
    auto reader = a->take_reader();
    // The session stays open here, so only the loss of the line can end the reader and let join()
    // return.
    pair.stop();
    reader->join();
    bool ended = false;
    EXPECT_FALSE(qa->try_pop(ended));
    EXPECT_TRUE(ended);
}

TEST(Serial, lists_serial_character_devices_only) {
    TempDir tmp;
    SocatPair pair(tmp.path());  // any live pty will do as a device
    ASSERT_TRUE(pair.ready());
    auto dev = tmp / "dev";
    std::filesystem::create_directories(dev);
    // Only the first of the three entries qualifies: the second is a real device under a name that
    // does not fit, the third a fitting name on a regular file.
    std::filesystem::create_symlink(std::filesystem::canonical(pair.a()), dev / "ttyUSB0");
    std::filesystem::create_symlink(std::filesystem::canonical(pair.b()), dev / "notserial");
    std::ofstream(dev / "ttyACM1") << "a regular file";
    EXPECT_EQ(available_ports_in(dev, ""), std::vector<std::string>{(dev / "ttyUSB0").string()});
    EXPECT_TRUE(available_ports_in(tmp / "missing", "").empty());
}

}  // namespace
}  // namespace velmora::serial
