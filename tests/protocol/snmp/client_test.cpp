// The SNMP client against a scripted UDP agent (silence, stray ids, malformed
// datagrams, error statuses) and against a real net-snmp agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/snmp/client.hpp"
#include "support/async.hpp"
#include "support/snmpd_peer.hpp"

namespace velmora::snmp {
namespace client_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using test::run_async;

// From 128 octets on, the length is written as 82 and two octets even where one would do: 200
// becomes 82 00 C8, which BER allows. Content must stay below 65536 octets, as higher length bits
// are cut off.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The binding of 1.3.6.1.9.<arc> (arc below 128) with the given value bytes.
Bytes row(std::uint8_t arc, Bytes value) { return tlv(0x30, cat({{0x06, 0x05, 0x2B, 0x06, 0x01, 0x09, arc}, value})); }
// A Counter32 with a single content octet, enough for the small values used here.
Bytes counter(std::uint8_t v) { return {0x41, 0x01, v}; }

// A reply written by hand, so that the encoder under test plays no part in
// what the client reads. The community differs from the client's on purpose.
Bytes reply(std::int32_t id, const Bytes& bindings, std::uint8_t pdu_tag = 0xA2, std::uint8_t status = 0,
            std::uint8_t index = 0) {
    // The id is written in four octets whatever its size, so a small one carries leading zeros.
    // The unsigned copy lets the shifts pick out the octets of a negative id as well.
    auto u = static_cast<std::uint32_t>(id);
    Bytes header = {0x02, 0x04, std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u),
                    0x02, 0x01, status, 0x02, 0x01, index};
    // `bindings` holds finished row() results one after another; the list around them is added
    // here. Status and index take one octet each, so the tests keep them small.
    Bytes pdu = tlv(pdu_tag, cat({header, tlv(0x30, bindings)}));
    return tlv(0x30, cat({{0x02, 0x01, 0x01, 0x04, 0x05, 'o', 't', 'h', 'e', 'r'}, pdu}));
}

// A UDP agent on loopback whose answers come from a script: given each
// request (decoded) and its number, it returns the datagrams to send back.
class ScriptedAgent {
public:
    // The raw bytes let a test compare a resend with the first attempt octet by octet; the decoded
    // form serves checks on fields, and the time serves checks on spacing.
    struct Seen {
        Bytes bytes;
        Message msg;
        std::chrono::steady_clock::time_point at;
    };
    using Script = std::function<std::vector<Bytes>(const Message& request, int n)>;

    explicit ScriptedAgent(Script script, std::chrono::milliseconds delay = 0ms)
        : script_(std::move(script)), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so bind() lets the system choose a free one, and getsockname() then
        // reads which one it was. Agents can therefore exist side by side without agreeing on
        // ports.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because loop() uses the socket at once.
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedAgent() {
        // The order matters: the flag lets loop() finish, join() waits for that, and only then is
        // the socket closed, so the thread never polls a descriptor that is gone.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<Seen> seen() {
        // Hands out a copy made under the lock, since the agent thread may still be appending
        // while the test looks at the list.
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void loop() {
        std::uint8_t buf[65536];
        int n = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waits at most 20 ms at a time, so that the stop flag is noticed even when no request
            // comes. A plain recvfrom() would block and leave the destructor stuck in join().
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (got < 0) continue;
            Bytes bytes(buf, buf + got);
            Message m = decode_message(bytes);
            {
                // The request is recorded before its answer is sent. Once a caller has its result,
                // seen() is sure to contain the request behind it.
                std::lock_guard lock(mu_);
                seen_.push_back({bytes, m, std::chrono::steady_clock::now()});
            }
            if (delay_.count()) std::this_thread::sleep_for(delay_);
            // `n` counts requests from 0. A script may give no datagram (silence), one, or
            // several, which go out in order to the address the request came from.
            for (const auto& d : script_(m, n++))
                ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    Script script_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread sets it while the agent thread reads it.
    std::atomic<bool> stop_{false};
    // Guards `seen_`, the list that loop() fills and seen() copies.
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// `retries` counts the sends after the first one, so the default of 0 means a single attempt.
// Tests that count requests depend on that.
SnmpClientConfig config(std::uint16_t port, SnmpVersion version = SnmpVersion::V2c,
                        std::chrono::milliseconds timeout = 300ms, std::uint32_t retries = 0,
                        std::string community = "velmora") {
    return {"127.0.0.1", port, version, std::move(community), timeout, retries};
}

Oid oid(const char* text) { return Oid::from_str(text); }

// Runs `fn` on a fresh client and gives its result or its error text.
template <class T>
struct Outcome {
    // Set only when `fn` finished. Otherwise `error` holds the text, so tests check for an empty
    // error before they use the value.
    std::optional<T> value;
    std::string error;
};

template <class T, class F>
Outcome<T> with_client(SnmpClientConfig cfg, F fn) {
    // The coroutine reads `cfg` and `fn` from the lambda object, not from copies in its own frame.
    // That temporary lives until the end of this statement, and by then run_async has returned the
    // outcome.
    return run_async([cfg, fn]() -> boost::asio::awaitable<Outcome<T>> {
        Outcome<T> out;
        try {
            // Connecting happens inside the try block too, so a failure there ends up in `error`
            // like a failed request.
            auto client = co_await SnmpClient::connect(cfg);
            out.value = co_await fn(*client);
        } catch (const SnmpError& e) {
            out.error = e.what();
        }
        co_return out;
    }());
}

auto get_one(const char* text) {
    // The OID is parsed when the function object is made, so a bad text throws in the test itself
    // and not inside the client's coroutine.
    return [o = oid(text)](SnmpClient& c) { return c.get({o}); };
}
auto walk_of(const char* root, std::size_t max_rows = 1024) {
    return [o = oid(root), max_rows](SnmpClient& c) { return c.walk(o, max_rows); };
}

TEST(SnmpClientScripted, silence_times_out_after_every_attempt) {
    ScriptedAgent agent([](const Message&, int) { return std::vector<Bytes>{}; });
    auto started = std::chrono::steady_clock::now();
    auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V2c, 300ms, 1),
                                                 get_one("1.3.6.1.2.1.1.3.0"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.error, "request timed out");
    auto seen = agent.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes, seen[1].bytes);  // same bytes, same id
    // One retry at 300 ms means a second send after about 300 ms and a failure after about 600 ms.
    // The bounds are 50 ms lower to leave room for timer differences.
    EXPECT_GE(seen[1].at - seen[0].at, 250ms);
    EXPECT_GE(took, 550ms);

    ScriptedAgent once([](const Message&, int) { return std::vector<Bytes>{}; });
    out = with_client<std::vector<VarBind>>(config(once.port(), SnmpVersion::V2c, 200ms, 0), get_one("1.3.6.1.9.1"));
    EXPECT_EQ(out.error, "request timed out");
    // No retries still means one send, not zero.
    EXPECT_EQ(once.seen().size(), 1u);
}

TEST(SnmpClientScripted, drops_malformed_and_unmatched_datagrams) {
    using Make = std::function<Bytes(std::int32_t id)>;
    struct Case {
        const char* name;
        Make make;
    };
    auto good_row = row(1, counter(5));
    // In a reply this short, octet 1 is the length of the outermost sequence, so overwriting it
    // with 0x80 or 0x85 spoils the message right at the start.
    auto mangle = [](Bytes b, std::size_t at, std::uint8_t v) { b[at] = v; return b; };
    // Each maker receives the id of the request, so most of these replies would match if they were
    // well formed. The stray one is well formed but has another id, and the GetNext one has the
    // right id but is not a Response.
    const Case cases[] = {
        {"indefinite length 0x80", [&](std::int32_t id) { return mangle(reply(id, good_row), 1, 0x80); }},
        {"five length octets 0x85", [&](std::int32_t id) { return mangle(reply(id, good_row), 1, 0x85); }},
        {"declared length past the end",
         [&](std::int32_t id) { return reply(id, row(1, {0x04, 0x10, 'a', 'b'})); }},
        {"value tag 0x47", [&](std::int32_t id) { return reply(id, row(1, {0x47, 0x01, 0x00})); }},
        {"five-byte IpAddress", [&](std::int32_t id) { return reply(id, row(1, {0x40, 0x05, 127, 0, 0, 1, 0})); }},
        {"stray request id", [&](std::int32_t id) { return reply(id + 1, good_row); }},
        {"GetNext with the right id", [&](std::int32_t id) { return reply(id, good_row, 0xA1); }},
        {"not BER at all", [&](std::int32_t) { return Bytes{'h', 'e', 'l', 'l', 'o'}; }},
        {"empty datagram", [&](std::int32_t) { return Bytes{}; }},
    };
    for (const auto& c : cases) {
        // Each bad datagram is the only answer, and the call must end in a time-out. A decoding
        // error as the result would mean that one bad datagram can end the wait.
        ScriptedAgent agent([&](const Message& m, int) { return std::vector<Bytes>{c.make(m.pdu.request_id)}; });
        auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V2c, 200ms, 0),
                                                     get_one("1.3.6.1.9.1"));
        EXPECT_EQ(out.error, "request timed out") << c.name;
    }

    // Every one of them first, then the answer: the wait goes on and takes it.
    ScriptedAgent agent([&](const Message& m, int) {
        std::vector<Bytes> all;
        for (const auto& c : cases) all.push_back(c.make(m.pdu.request_id));
        all.push_back(reply(m.pdu.request_id, good_row));
        return all;
    });
    auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V2c, 1000ms, 0),
                                                 get_one("1.3.6.1.9.1"));
    // An assertion rather than an expectation, as the lines below dereference the value.
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.value->size(), 1u);
    EXPECT_EQ((*out.value)[0].oid.to_string(), "1.3.6.1.9.1");
    EXPECT_EQ((*out.value)[0].value.kind, SnmpKind::Counter32);
    EXPECT_EQ((*out.value)[0].value.to_string(), "5");
}

TEST(SnmpClientScripted, error_status_fails_get_and_v2c_walk_but_ends_v1_walk) {
    // The first request is answered with a row, every later one with noSuchName at index 1.
    auto script = [](const Message& m, int n) {
        if (n == 0) return std::vector<Bytes>{reply(m.pdu.request_id, row(1, counter(1)))};
        return std::vector<Bytes>{reply(m.pdu.request_id, row(2, {0x05, 0x00}), 0xA2, 2, 1)};
    };
    {
        ScriptedAgent agent(script);
        auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V2c), walk_of("1.3.6.1.9"));
        EXPECT_EQ(out.error, "SNMP error: noSuchName(status=2, index=1)");
        EXPECT_FALSE(out.value);
        auto seen = agent.seen();
        ASSERT_EQ(seen.size(), 2u);
        // GetBulk uses the layout of the other PDUs but gives two fields another meaning, which is
        // why its two counts are read from error_status and error_index below.
        EXPECT_EQ(seen[0].msg.pdu.pdu_type, PduType::GetBulk);
        EXPECT_EQ(seen[0].msg.pdu.error_status, 0);   // non-repeaters
        EXPECT_EQ(seen[0].msg.pdu.error_index, 25);   // max-repetitions
        EXPECT_EQ(seen[0].msg.version, 1);
        EXPECT_EQ(seen[1].msg.pdu.varbinds[0].oid.to_string(), "1.3.6.1.9.1");  // cursor moved on
        EXPECT_EQ(seen[1].msg.pdu.request_id, seen[0].msg.pdu.request_id + 1);
    }
    {
        ScriptedAgent agent(script);
        auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V1), walk_of("1.3.6.1.9"));
        // In SNMPv1 noSuchName is how an agent says that nothing follows, so the walk ends
        // normally and keeps the row it has. In v2c the same status made the whole walk fail.
        ASSERT_EQ(out.error, "");
        ASSERT_EQ(out.value->size(), 1u);
        EXPECT_EQ((*out.value)[0].oid.to_string(), "1.3.6.1.9.1");
        auto seen = agent.seen();
        EXPECT_EQ(seen[0].msg.pdu.pdu_type, PduType::GetNext);
        EXPECT_EQ(seen[0].msg.version, 0);
    }
    {
        // For a get, the same status is an error in v1 as well; only the walk treats it as the
        // end.
        ScriptedAgent agent([](const Message& m, int) {
            return std::vector<Bytes>{reply(m.pdu.request_id, row(1, {0x05, 0x00}), 0xA2, 2, 1)};
        });
        auto out = with_client<std::vector<VarBind>>(config(agent.port(), SnmpVersion::V1), get_one("1.3.6.1.9.1"));
        EXPECT_EQ(out.error, "SNMP error: noSuchName(status=2, index=1)");
    }
}

TEST(SnmpClientScripted, walk_stops_at_the_end_of_the_subtree) {
    struct Case {
        const char* name;
        Bytes bindings;  // the answer to the first step; later steps get no bindings
        std::size_t max_rows;
        std::size_t rows;
    };
    const Case cases[] = {
        {"end of MIB view", cat({row(1, counter(1)), row(2, {0x82, 0x00}), row(3, counter(3))}), 100, 1},
        {"leaves the subtree", cat({row(1, counter(1)), tlv(0x30, {0x06, 0x03, 0x2B, 0x06, 0x02, 0x05, 0x00})}), 100, 1},
        {"answers the cursor itself", row(1, counter(1)) , 100, 1},
        {"goes backwards", cat({row(5, counter(1)), row(4, counter(2))}), 100, 1},
        {"exceptions are rows", cat({row(1, {0x80, 0x00}), row(2, {0x81, 0x00})}), 100, 2},
        {"row limit", cat({row(1, counter(1)), row(2, counter(2)), row(3, counter(3))}), 2, 2},
        {"limit 0 acts as 1", cat({row(1, counter(1)), row(2, counter(2))}), 0, 1},
        {"no bindings", {}, 100, 0},
    };
    for (const auto& c : cases) {
        ScriptedAgent agent([&](const Message& m, int n) {
            // "answers the cursor itself": the second step is answered with the cursor again.
            if (n == 0 || std::string(c.name) == "answers the cursor itself")
                return std::vector<Bytes>{reply(m.pdu.request_id, c.bindings)};
            // An empty binding list ends the walk without an error, so cases whose first answer
            // does not stop it end here.
            return std::vector<Bytes>{reply(m.pdu.request_id, {})};
        });
        auto out = with_client<std::vector<VarBind>>(config(agent.port()), walk_of("1.3.6.1.9", c.max_rows));
        ASSERT_EQ(out.error, "") << c.name;
        EXPECT_EQ(out.value->size(), c.rows) << c.name;
    }
}

TEST(SnmpClientScripted, shared_client_sends_one_request_at_a_time) {
    ScriptedAgent agent([](const Message& m, int) { return std::vector<Bytes>{reply(m.pdu.request_id, row(1, counter(9)))}; },
                        150ms);
    auto cfg = config(agent.port(), SnmpVersion::V2c, 2000ms);
    auto client = run_async(SnmpClient::connect(cfg));
    // Kept in a variable because both coroutines read `client` from this lambda object; it has to
    // outlive them, and the two get() calls below wait for their end.
    auto one = [client]() -> boost::asio::awaitable<std::string> {
        std::vector<Oid> oids(1, oid("1.3.6.1.9.1"));
        auto rows = co_await client->get(std::move(oids));
        co_return rows.at(0).value.to_string();
    };
    auto a = boost::asio::co_spawn(runtime::io(), one(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(runtime::io(), one(), boost::asio::use_future);
    EXPECT_EQ(a.get(), "9");
    EXPECT_EQ(b.get(), "9");
    auto seen = agent.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Sorted first, so that the check asks only for neighbouring ids, whichever caller came first.
    // minmax returns references into `seen`, which must stay alive while they are used.
    auto ids = std::minmax(seen[0].msg.pdu.request_id, seen[1].msg.pdu.request_id);
    EXPECT_EQ(ids.second, ids.first + 1);
    // The second went out only after the first was answered.
    EXPECT_GE(seen[1].at - seen[0].at, 140ms);
}

// Callers on every worker thread at once: the one request in flight must be
// kept across threads, else two requests share the socket and one reply is
// taken and dropped by the other's wait.
TEST(SnmpClientScripted, callers_on_many_threads_still_send_one_request_at_a_time) {
    constexpr auto kDelay = 3ms;
    ScriptedAgent agent([](const Message& m, int) { return std::vector<Bytes>{reply(m.pdu.request_id, row(1, counter(9)))}; },
                        kDelay);
    auto client = run_async(SnmpClient::connect(config(agent.port(), SnmpVersion::V2c, 5000ms)));
    auto one = [client]() -> boost::asio::awaitable<std::string> {
        std::vector<Oid> oids(1, oid("1.3.6.1.9.1"));
        auto rows = co_await client->get(std::move(oids));
        co_return rows.at(0).value.to_string();
    };
    constexpr int kRounds = 8;
    constexpr int kCallers = 16;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::future<std::string>> calls;
        // All 16 calls are started before the first is waited for, so that they compete for the
        // client. The next round begins only when each of them has its answer.
        for (int i = 0; i < kCallers; ++i) calls.push_back(boost::asio::co_spawn(runtime::io(), one(), boost::asio::use_future));
        for (auto& call : calls) {
            // A lost wake-up leaves a caller waiting for good: fail, do not hang.
            ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "round " << r;
            EXPECT_EQ(call.get(), "9");
        }
    }
    auto seen = agent.seen();
    // 8 rounds of 16 callers make 128 requests. The client has no retries, so a resend cannot blur
    // the count.
    ASSERT_EQ(seen.size(), std::size_t{kRounds * kCallers});
    // Each request came only after the one before it was answered.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, kDelay) << "request " << i;
}

TEST(SnmpClientScripted, network_failures_name_the_system_error) {
    // Nothing listens: the refusal comes back on the connected socket.
    auto port = test::free_udp_port();
    // Three retries of two seconds are allowed, but the refusal is reported as a network error and
    // not as a time-out.
    auto out = with_client<std::vector<VarBind>>(config(port, SnmpVersion::V2c, 2000ms, 3), get_one("1.3.6.1.9.1"));
    EXPECT_EQ(out.error, "network error: Connection refused");

    // The socket is IPv4: an IPv6 agent cannot be reached.
    auto cfg = config(port);
    cfg.host = "::1";
    out = with_client<std::vector<VarBind>>(cfg, get_one("1.3.6.1.9.1"));
    // Only the prefix is checked, as the system's own words for this failure are left open.
    EXPECT_TRUE(out.error.starts_with("network error: ")) << out.error;
}

// One net-snmp agent for the tests below.
class SnmpClientAgent : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one agent, including the counter value
    // that was set last.
    static void SetUpTestSuite() { peer_ = new test::SnmpdPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so a machine without the agent
        // skips these tests instead of failing them.
        if (!peer_->started()) GTEST_SKIP() << "no SNMP agent: " << peer_->why();
    }
    SnmpClientConfig cfg(SnmpVersion v = SnmpVersion::V2c) {
        return config(peer_->port(), v, 2000ms, 1, test::SnmpdPeer::kCommunity);
    }
    // The OIDs that a net-snmp tool lists under `root`, numeric.
    static std::vector<std::string> tool_oids(const std::string& tool, const std::string& root) {
        // The options ask for numeric OIDs with a leading dot and a plain space before the value.
        std::istringstream lines(test::SnmpdPeer::capture(peer_->tool_command(tool + " -On -Oq", root)));
        std::vector<std::string> oids;
        // Takes the text between the leading dot and the first space: ".1.3.6 x" gives "1.3.6".
        // Lines without a leading dot, such as the rest of a value that spans lines, are passed
        // over.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(".")) oids.push_back(line.substr(1, line.find(' ') - 1));
        return oids;
    }
    static std::vector<std::string> oids_of(const std::vector<VarBind>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.oid.to_string());
        return out;
    }
    static test::SnmpdPeer* peer_;
};
test::SnmpdPeer* SnmpClientAgent::peer_ = nullptr;

TEST_F(SnmpClientAgent, get_reads_what_snmpget_reads) {
    auto out = with_client<std::vector<VarBind>>(cfg(), [](SnmpClient& c) {
        // Three objects in one request; the rows are expected in the order asked for.
        return c.get({oid("1.3.6.1.2.1.1.1.0"), oid("1.3.6.1.2.1.1.2.0"), oid("1.3.6.1.2.1.1.3.0")});
    });
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.value->size(), 3u);
    auto& rows = *out.value;
    auto descr = test::SnmpdPeer::capture(peer_->tool_command("snmpget -v2c -Oqv", "1.3.6.1.2.1.1.1.0"));
    EXPECT_EQ(rows[0].value.kind, SnmpKind::OctetString);
    // The tool puts quotes around the string and ends the line, so both are added before
    // comparing. The object id below needs a leading dot instead.
    EXPECT_EQ("\"" + rows[0].value.to_string() + "\"\n", descr);
    auto object_id = test::SnmpdPeer::capture(peer_->tool_command("snmpget -v2c -Oqv -On", "1.3.6.1.2.1.1.2.0"));
    EXPECT_EQ("." + rows[1].value.to_string() + "\n", object_id);
    // The uptime moves on between two reads, so only its kind is compared.
    EXPECT_EQ(rows[2].value.kind, SnmpKind::TimeTicks);
}

TEST_F(SnmpClientAgent, walks_list_what_net_snmp_lists) {
    const std::string root = "1.3.6.1.2.1.1";
    auto v2 = with_client<std::vector<VarBind>>(cfg(), walk_of(root.c_str()));
    ASSERT_EQ(v2.error, "");
    auto expected = tool_oids("snmpbulkwalk -v2c -Cr25", root);
    // Guards the comparison below: if the tool failed and listed nothing, an empty walk would
    // otherwise pass as equal.
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(oids_of(*v2.value), expected);

    auto v1 = with_client<std::vector<VarBind>>(cfg(SnmpVersion::V1), walk_of(root.c_str()));
    ASSERT_EQ(v1.error, "");
    EXPECT_EQ(oids_of(*v1.value), tool_oids("snmpwalk -v1", root));

    // Past the last object: v1 agents answer noSuchName, v2c agents endOfMibView.
    for (auto v : {SnmpVersion::V1, SnmpVersion::V2c}) {
        auto end = with_client<std::vector<VarBind>>(cfg(v), walk_of("2.999"));
        // Both versions must give a successful, empty walk, although their agents signal the end
        // differently.
        EXPECT_EQ(end.error, "");
        EXPECT_TRUE(end.value && end.value->empty());
    }
}

TEST_F(SnmpClientAgent, reads_the_counter_the_test_moves) {
    std::string root = test::SnmpdPeer::kPassRoot;
    // The agent reuses the output of its last pass command for a while when
    // the same command repeats: asking for the gauge first makes every read
    // of the counter a new command.
    auto both = [&](SnmpClient& c) { return c.get({oid((root + ".2.0").c_str()), oid((root + ".1.0").c_str())}); };
    // Includes the largest 32-bit value and then a smaller one, so the client must report a
    // falling counter as it is. The last value, 12, stays set for the walks below.
    for (std::uint64_t v : {100u, 4294967295u, 12u}) {
        peer_->set_counter(v);
        auto out = with_client<std::vector<VarBind>>(cfg(), both);
        ASSERT_EQ(out.error, "");
        ASSERT_EQ(out.value->size(), 2u);
        EXPECT_EQ((*out.value)[1].value.kind, SnmpKind::Counter32);
        EXPECT_EQ((*out.value)[1].value.unsigned_value, v);
    }
    for (auto v : {SnmpVersion::V1, SnmpVersion::V2c}) {
        auto out = with_client<std::vector<VarBind>>(cfg(v), walk_of(root.c_str()));
        ASSERT_EQ(out.error, "");
        // A walk goes in OID order, so the counter (.1.0) comes first here, while the get above
        // asked for the gauge (.2.0) first.
        ASSERT_EQ(out.value->size(), 2u);
        EXPECT_EQ((*out.value)[0].value.to_string(), "12");
        EXPECT_EQ((*out.value)[1].value.kind, SnmpKind::Gauge32);
        EXPECT_EQ((*out.value)[1].value.to_string(), "7");
    }
}

TEST_F(SnmpClientAgent, missing_objects_and_wrong_community) {
    auto v2 = with_client<std::vector<VarBind>>(cfg(), get_one("1.3.6.1.2.1.1.99.0"));
    ASSERT_EQ(v2.error, "");
    // In v2c a missing object is a value inside a successful answer. In v1, below, the whole
    // request fails, and the index 1 names the first binding.
    EXPECT_EQ((*v2.value)[0].value.to_string(), "noSuchObject");

    auto v1 = with_client<std::vector<VarBind>>(cfg(SnmpVersion::V1), get_one("1.3.6.1.2.1.1.99.0"));
    EXPECT_EQ(v1.error, "SNMP error: noSuchName(status=2, index=1)");

    // The agent drops a message with an unknown community without a word.
    auto c = cfg();
    c.community = "not-the-community";
    // The wait is certain to run out, so a short time-out and no retries keep it to a single 300
    // ms.
    c.timeout = 300ms;
    c.retries = 0;
    auto wrong = with_client<std::vector<VarBind>>(c, get_one("1.3.6.1.2.1.1.3.0"));
    EXPECT_EQ(wrong.error, "request timed out");
}

}  // namespace
}  // namespace velmora::snmp
