// The ICMP collector: echoes to 127.0.0.1 and ::1 through the run-once route,
// and silent or unreachable targets only inside a network namespace that the
// test makes for itself (nothing leaves this machine).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>

#include "collect/collector/impl/collector_icmp.hpp"
#include "monitor_fixture.hpp"

namespace velmora::test {
namespace icmp_collector_test {

using nlohmann::json;
namespace asio = boost::asio;

TEST(CollectorIcmpCount, argument_text_gives_one_to_ten_echoes_else_four) {
    const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
        {" 7 ", 7}, {"+3", 3}, {"0", 1}, {"25", 10}, {"10", 10}, {"1", 1}, {"abc", 4}, {"-1", 4},
        {"70000", 4}, {"+", 4}, {"", 4}, {"3x", 4}, {std::nullopt, 4},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(CollectorIcmp::echo_count(text), count) << text.value_or("(none)");
    }
}

class IcmpApi : public MonitorApi {
protected:
    void start_icmp() {
        start_monitoring();
        run_async(app.require<CollectorIcmp>()->start());
    }
    static json icmp_indicator(const std::string& count) {
        auto i = tcp_indicator("ping", count, 3);
        i["arg"]["template"] = {{"id", "icmp-count"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.icmp.count"},
                                {"protocol", 3}};
        return i;
    }
};

TEST_F(IcmpApi, pings_loopback_over_icmp_and_icmpv6) {
    start_icmp();
    const std::regex millis(R"(\d+\.\d\d)");
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto jd = job_device(host);
        auto link = save_with_job(jd, icmp_indicator("+3"));
        auto e = envelope("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>());
        ASSERT_EQ(e["code"], 200) << e;
        ASSERT_EQ(e["data"].size(), 1u) << e;
        auto sample = e["data"][0];
        EXPECT_EQ(sample["success"], true) << sample;
        EXPECT_TRUE(std::regex_match(sample["value"].get<std::string>(), millis)) << sample;
    }
    auto blank = job_device("  ");
    EXPECT_EQ(envelope("POST", "/job_device_2_indicator/run_once/" +
                                   save_with_job(blank, icmp_indicator("1"))["id"].get<std::string>()),
              (json{{"code", 500}, {"message", "device has no IP or hostname configured"}}));
}

// Runs `body` on a thread of its own inside a new network namespace whose
// loopback is up; the reason when the namespace cannot be made.
std::optional<std::string> in_private_network(const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ::ioctl(fd, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = std::string("loopback up: ") + std::strerror(errno);
        ::close(fd);
        if (!why) body();
    });
    t.join();
    return why;
}

// The mean text or "error: ..." of a ping run on this thread.
std::string ping_here(const std::string& address, std::uint16_t count, std::chrono::milliseconds wait) {
    asio::io_context io;
    std::string out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                auto ms = co_await CollectorIcmp::ping_avg_millis(asio::ip::make_address(address), count, wait);
                out = fmt::format("{:.2f}", ms);
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(CollectorIcmpNamespace, silent_and_unreachable_targets_fail_with_the_last_echo_outcome) {
    std::string silent, unreachable, answered, datagram, datagram6;
    int requests = -1;
    auto why = in_private_network([&] {
        answered = ping_here("127.0.0.1", 2, std::chrono::milliseconds(500));
        // With the unprivileged datagram socket allowed in this namespace.
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        datagram = ping_here("127.0.0.1", 2, std::chrono::milliseconds(500));
        datagram6 = ping_here("::1", 2, std::chrono::milliseconds(500));
        // A target that never answers, and a sniffer counting the requests.
        std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
        int sniff = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
        silent = ping_here("127.0.0.1", 3, std::chrono::milliseconds(300));
        requests = 0;
        unsigned char buf[2048];
        for (ssize_t n; (n = ::recv(sniff, buf, sizeof buf, 0)) > 0;) {
            auto ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            if (static_cast<std::size_t>(n) > ihl && buf[ihl] == 8) ++requests;
        }
        ::close(sniff);
        // No route leaves this namespace.
        unreachable = ping_here("10.255.0.1", 1, std::chrono::milliseconds(300));
    });
    if (why) GTEST_SKIP() << "cannot make a private network namespace here: " << *why;
    const std::regex millis(R"(\d+\.\d\d)");
    EXPECT_TRUE(std::regex_match(answered, millis)) << answered;
    EXPECT_TRUE(std::regex_match(datagram, millis)) << datagram;
    EXPECT_TRUE(std::regex_match(datagram6, millis)) << datagram6;
    EXPECT_EQ(silent, "error: Timed out");
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(unreachable, "error: Network is unreachable");
}

}  // namespace
}  // namespace velmora::test
