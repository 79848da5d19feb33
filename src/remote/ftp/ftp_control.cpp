/*
 * Speaks the client side of FTP: it connects plainly or under TLS, logs in, sends commands and
 * runs passive data connections. The public methods of FtpClient mostly start a coroutine on the
 * shared Impl and let prefixed() turn its failure into one Error text. A transfer is start_data,
 * then data_read or data_write, then finish_data, whose final reply must be read or the next
 * command would receive it. A connect runs on a strand next to a watchdog, both sharing a
 * ConnectWatch. There is no lock here, so callers must not overlap exchanges on one client.
 */
#include "remote/ftp/ftp_control.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/run_on.hpp"
#include "core/cancel_session.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace velmora::ftp {

namespace {

// Limit for a line without an end. It is tested before a read, so the buffer can exceed it by up
// to one chunk of 4096 bytes.
constexpr std::size_t kMaxLine = 64 * 1024;
// How long finish_data waits for the server's part of a TLS shutdown before closing anyway.
constexpr auto kDataShutdownLimit = std::chrono::seconds(10);

// Sockets of a connect in progress that a time-out or a cancel shuts; all
// of it runs on one strand.
}  // namespace

// A closed socket reports merely an aborted operation, so the flags keep the reason, from which
// the error text is chosen later.
struct ConnectWatch {
    std::vector<std::function<void()>> closers;
    bool timed_out = false;
    bool cancelled = false;
    bool done = false;
    // Wakes the watchdog when the connect ends, which would otherwise sleep until its timer.
    CancelToken finished;

    void fire(bool by_timeout) {
        // Once finish() has run, the socket belongs to a working client and must not be closed any
        // more.
        if (done) return;
        (by_timeout ? timed_out : cancelled) = true;
        // The flag above is set first, so whatever fails because of a closer finds the reason in
        // place.
        for (auto& c : closers) c();
    }
    void finish() {
        // Set before the token is cancelled, because the watchdog looks at it on waking.
        done = true;
        closers.clear();
        finished.cancel();
    }
};

namespace {

std::string timed_out_text() { return std::make_error_code(std::errc::timed_out).message(); }

// Two categories count as TLS: errors of OpenSSL itself and those of Asio's stream layer, such as
// a truncated stream.
bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// The reason text of a failure: connection, TLS, reply or syntax.
std::string reason_of(std::exception_ptr ep, const ConnectWatch* watch) {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        // The time-out comes before the error code, which only shows the socket being closed by
        // the closer. Commands outside a connect pass no watch.
        if (watch && watch->timed_out) return "Connection error: " + timed_out_text();
        if (is_tls_error(e.code())) return "Secure error: " + e.code().message();
        return "Connection error: " + e.code().message();
    } catch (const Error& e) {
        if (watch && watch->timed_out) return "Connection error: " + timed_out_text();
        return e.detailed();
    } catch (const std::exception& e) {
        return std::string("Connection error: ") + e.what();
    }
}

std::shared_ptr<ssl::context> build_tls_config(bool ignore_cert) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // A server that offers nothing newer than TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (ignore_cert) {
        // Chain, name and dates go unchecked; handshake signatures are still verified.
        ctx->set_verify_mode(ssl::verify_none);
    } else {
        // Takes the certificate authorities from OpenSSL's default locations.
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
    }
    return ctx;
}

bool is_ip(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Server name and name check of one TLS stream; a data connection resumes
// the control connection's session (servers may insist on it).
void prepare_ssl(SSL* ssl, const std::string& host, bool ignore_cert, SSL_SESSION* reuse) {
    const bool ip = is_ip(host);
    // The server name extension carries host names; an address literal is not permitted in it.
    if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (!ignore_cert) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // An address is compared with the certificate's IP entries, a name with its DNS entries,
        // so each needs its own call.
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            // Refuses wildcards that stand for a part of a label, as in f*, while a whole-label *
            // still matches.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // Length 0 makes OpenSSL measure the string itself.
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
    }
    // SSL_set_session takes a reference of its own; the caller keeps and frees the one it holds.
    if (reuse) SSL_set_session(ssl, reuse);
}

// The replies an exchange accepts (one or two codes); trivially copyable, so
// it can be written inside a co_await expression.
struct Codes {
    int first;
    // Codes parsed from a reply lie between 0 and 999, so -1 matches none and {227} accepts one
    // code.
    int second = -1;
    bool has(int code) const { return code == first || code == second; }
};

// Commands are single lines: an argument with a line break would smuggle in
// a second command.
void check_argument(std::string_view arg) {
    // Thrown before the command is sent, so the connection stays in step.
    if (arg.find_first_of("\r\n") != std::string_view::npos) throw Error("Invalid argument: line break");
}

}  // namespace

// The state of one client: a control connection with its unread bytes and at most one data
// connection. The TLS streams refer to the sockets and do not own them, so each is declared after
// its socket and destroyed before it.
struct FtpClient::Impl {
    explicit Impl(asio::any_io_executor ex) : control(ex), data(ex) {}

    tcp::socket control;
    std::shared_ptr<ssl::context> tls_config;
    std::unique_ptr<ssl::stream<tcp::socket&>> control_tls;
    std::string host;
    bool ignore_cert = false;
    // Bytes received but not yet returned as a line; one read may bring the start of the next
    // reply.
    std::string rbuf;
    error_code control_failure;
    // Set by connect_steps and kept afterwards, so that login and set_binary can still report a
    // time-out.
    std::shared_ptr<ConnectWatch> watch;

    tcp::socket data;
    // Present for a secured data connection alone; data_secured and drop_data choose by it.
    std::unique_ptr<ssl::stream<tcp::socket&>> data_tls;
    bool data_open = false;
    // Tells the end of the data from a read that merely brought nothing.
    bool data_eof = false;

    asio::awaitable<void> write_all(asio::const_buffer b) {
        if (control_tls) {
            co_await asio::async_write(*control_tls, b, asio::use_awaitable);
        } else {
            co_await asio::async_write(control, b, asio::use_awaitable);
        }
    }

    asio::awaitable<std::string> read_line() {
        while (true) {
            // Lines already buffered are served first. From "150 Ok\r\n226 Do" this returns "150
            // Ok" and keeps "226 Do" until more arrives.
            auto lf = rbuf.find('\n');
            if (lf != std::string::npos) {
                std::string line = rbuf.substr(0, lf);
                rbuf.erase(0, lf + 1);
                // A line ended by a bare line feed is accepted as well.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                co_return line;
            }
            if (rbuf.size() > kMaxLine) throw Error("Response contains an invalid syntax");
            std::array<char, 4096> chunk;
            // A control connection that failed once stays failed: a second
            // read after the end would wait for ever.
            if (control_failure) throw boost::system::system_error(control_failure);
            error_code ec;
            std::size_t n = 0;
            if (control_tls) {
                n = co_await control_tls->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            } else {
                n = co_await control.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) {
                // Remembered for later calls, which first use up the buffered lines and then throw
                // this error again.
                control_failure = ec;
                throw boost::system::system_error(ec);
            }
            rbuf.append(chunk.data(), n);
        }
    }

    // One reply; a multi-line one ("123-" ... "123 ") as one text.
    asio::awaitable<Reply> read_reply() {
        auto line = co_await read_line();
        auto syntax = [](std::string_view l) {
            return l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                   std::isdigit(static_cast<unsigned char>(l[1])) && std::isdigit(static_cast<unsigned char>(l[2])) &&
                   (l.size() == 3 || l[3] == ' ' || l[3] == '-');
        };
        if (!syntax(line)) throw Error("Response contains an invalid syntax");
        Reply r;
        // Read digit by digit: "227" gives 2*100 + 2*10 + 7.
        r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        // Skips the code and its separator; a bare "200" has no text.
        r.text = line.size() > 4 ? line.substr(4) : std::string();
        if (line.size() > 3 && line[3] == '-') {
            // For "211-Features", " SIZE", "211 End" the closing mark is "211 " and the text
            // becomes "Features\n SIZE\nEnd". Lines between that start with other digits are plain
            // text.
            const std::string end = line.substr(0, 3) + ' ';
            while (true) {
                auto more = co_await read_line();
                // A bare code without the space also closes the reply, for servers that leave it
                // out.
                if (more.starts_with(end) || more == line.substr(0, 3)) {
                    r.text += '\n';
                    r.text += more.size() > 4 ? more.substr(4) : std::string();
                    break;
                }
                r.text += '\n';
                r.text += more;
            }
        }
        co_return r;
    }

    static Error unexpected(const Reply& r) {
        return Error("Invalid response: [" + std::to_string(r.code) + "] " + r.text);
    }

    asio::awaitable<Reply> expect(Codes codes) {
        // The reply is consumed before its code is judged, so after a refused command the next one
        // still meets its own reply.
        auto r = co_await read_reply();
        if (!codes.has(r.code)) throw unexpected(r);
        co_return r;
    }

    // The coroutine does not run before it is awaited, and copies `text` only then. The caller
    // must keep the characters alive until that point, which is why lines put together at run time
    // sit in named strings.
    asio::awaitable<Reply> command(std::string_view text, Codes codes) {
        std::string line(text);
        line += "\r\n";
        co_await write_all(asio::buffer(line));
        co_return co_await expect(codes);
    }

    asio::awaitable<void> secure_control(bool ignore) {
        ignore_cert = ignore;
        // From here on write_all and read_line go through TLS, as both choose by this pointer.
        control_tls = std::make_unique<ssl::stream<tcp::socket&>>(control, *tls_config);
        // The first session of a connection has nothing to resume.
        prepare_ssl(control_tls->native_handle(), host, ignore_cert, nullptr);
        co_await control_tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }

    // PASV, then a connection to its port at the control connection's peer
    // address (a server behind NAT may name an address it cannot be reached at).
    asio::awaitable<void> open_data() {
        // A second one would overwrite the socket of a transfer that has not been finished.
        if (data_open) throw Error("Data connection is already open");
        auto r = co_await command("PASV", {227});
        auto open = r.text.find('(');
        // Without a parenthesis the whole text is searched, starting at its first digit.
        std::string_view nums = open == std::string::npos ? std::string_view(r.text) : std::string_view(r.text).substr(open + 1);
        auto first = nums.find_first_of("0123456789");
        std::array<unsigned, 6> v{};
        std::size_t got = 0;
        if (first != std::string_view::npos) {
            const char* p = nums.data() + first;
            const char* end = nums.data() + nums.size();
            while (got < 6) {
                auto [next, ec] = std::from_chars(p, end, v[got]);
                // Each number stands for one byte, so one above 255 ends the parse and leaves
                // `got` below 6.
                if (ec != std::errc{} || v[got] > 255) break;
                ++got;
                p = next;
                // A comma is demanded after the first five numbers; what follows the sixth does
                // not matter.
                if (got < 6) {
                    if (p == end || *p != ',') break;
                    ++p;
                }
            }
        }
        // The last two numbers are the port, high byte first: 195 and 80 give 195 * 256 + 80 =
        // 50000.
        const unsigned port = v[4] * 256 + v[5];
        if (got != 6 || port == 0) throw Error("Invalid address: " + r.text);
        tcp::endpoint peer(control.remote_endpoint().address(), static_cast<std::uint16_t>(port));
        // A fresh socket on the control connection's executor, as the previous transfer closed the
        // old one.
        data = tcp::socket(control.get_executor());
        // A server may name the program's own port for its data.
        co_await own_listener::async_connect(data, std::array{peer}, asio::use_awaitable);
        data.set_option(tcp::no_delay(true));
        // plain_read depends on this: its direct reads must report would_block when nothing is
        // there, not block the thread.
        data.non_blocking(true);
        data_open = true;
        data_eof = false;
        data_tls.reset();
    }

    // After the 125/150 reply: the data connection's TLS, resuming the
    // control connection's session.
    // A restart offset goes after PASV, right before the transfer command, as
    // servers expect; its refusal is told apart (RestRefused).
    asio::awaitable<void> start_data(std::string_view line, std::optional<std::uint64_t> rest = std::nullopt) {
        co_await open_data();
        // Any failure from here on closes the data connection; left open, it would make the next
        // open_data refuse.
        try {
            if (rest) {
                std::optional<std::string> refused;
                try {
                    // A named string, because command() holds just a view of it.
                    const std::string rest_line = "REST " + std::to_string(*rest);
                    co_await command(rest_line, {350});
                } catch (...) {
                    // Turned into text here and thrown after the handler as RestRefused, a type
                    // that prefixed() lets through, so the caller can name the restart as the
                    // cause.
                    refused = reason_of(std::current_exception(), nullptr);
                }
                if (refused) throw RestRefused(*refused);
            }
            // These are preliminary replies. The one that closes the transfer comes after the data
            // and is read by finish_data.
            co_await command(line, {125, 150});
            if (control_tls) {
                data_tls = std::make_unique<ssl::stream<tcp::socket&>>(data, *tls_config);
                // Fetched for each transfer and not right after the login handshake: under TLS 1.3
                // the resumable session arrives in tickets later on. The call adds a reference,
                // which is released below once prepare_ssl has used it.
                SSL_SESSION* session = SSL_get1_session(control_tls->native_handle());
                prepare_ssl(data_tls->native_handle(), host, ignore_cert, session);
                if (session) SSL_SESSION_free(session);
                co_await data_tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
            }
        } catch (...) {
            close_data();
            throw;
        }
    }

    // Can be called with nothing open, and ignores close errors. data_eof keeps its value until
    // the next open_data clears it.
    void close_data() {
        error_code ec;
        data.close(ec);
        data_tls.reset();
        data_open = false;
    }

    asio::awaitable<std::size_t> data_read(asio::mutable_buffer b) {
        // After the end, further reads return 0 without touching the socket.
        if (!data_open || data_eof) co_return 0;
        error_code ec;
        std::size_t n = 0;
        if (data_tls) {
            // The whole buffer at once (fewer wake-ups, several TLS records
            // per call); the end of the data gives what came before it.
            n = co_await asio::async_read(*data_tls, b, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            n = co_await plain_read(b, ec);
        }
        // A missing close_notify ends the data too; the final reply says
        // whether all of it came.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            // Bytes that came with the end are still delivered: with 30 bytes left and a buffer of
            // 100, a call can return 30 and set data_eof, and the next returns 0.
            data_eof = true;
            co_return n;
        }
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    }

    // What the socket holds, up to the buffer's size, straight from the
    // kernel; it waits for the reactor only when nothing has come yet.
    asio::awaitable<std::size_t> plain_read(asio::mutable_buffer b, error_code& ec) {
        auto* into = static_cast<char*>(b.data());
        std::size_t got = 0;
        while (got < b.size()) {
            // Repeated until the buffer is full or the kernel has no more, which saves a wait per
            // small packet.
            auto n = data.read_some(asio::buffer(into + got, b.size() - got), ec);
            got += n;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                // An empty socket is not a failure; the code is cleared so that the caller does
                // not throw it.
                ec = {};
                if (got > 0) break;
                // Reached with nothing read yet. When the socket turns readable the loop tries
                // again; if the wait fails, its error ends the loop below.
                co_await data.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) break;
        }
        co_return got;
    }

    asio::awaitable<void> data_write(asio::const_buffer b) {
        if (!data_open) throw Error("Data connection is closed");
        if (data_tls) {
            // async_write finishes after the whole buffer or with an error, and so does the plain
            // branch.
            co_await asio::async_write(*data_tls, b, asio::use_awaitable);
        } else {
            co_await asio::async_write(data, b, asio::use_awaitable);
        }
    }

    // Ends the data connection (an upload's with close_notify) and reads the
    // final reply.
    asio::awaitable<void> finish_data() {
        // After drop_data neither branch applies, and only the reply is read.
        if (data_open && data_tls) {
            using namespace velmora::race_ops;
            asio::steady_timer limit(data.get_executor(), kDataShutdownLimit);
            error_code ec1, ec2;
            // Sends close_notify and then waits for the server's own, which some servers do not
            // send; the timer bounds that wait.
            auto shut = data_tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ec1));
            auto wait = limit.async_wait(asio::redirect_error(asio::use_awaitable, ec2));
            // Whichever ends first. Neither error code is looked at, because the final reply
            // decides whether the transfer succeeded.
            co_await (std::move(shut) || std::move(wait));
        } else if (data_open) {
            error_code ec;
            // Ending the sending side tells the server that an upload's file is complete.
            data.shutdown(tcp::socket::shutdown_send, ec);
        }
        // Closed before the reply is awaited, as a server may hold that reply back until the data
        // connection is gone.
        close_data();
        co_await expect({226, 250});
    }
};

FtpClient::FtpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpClient::~FtpClient() = default;

namespace {

// Awaits `op` and throws its failure again as an Error with the prefix in front: a 550 reply to
// CWD becomes "ftp cwd failed: Invalid response: [550] ..." with the server's text. With a watch,
// a failure after a time-out is worded as the time-out.
template <class T>
asio::awaitable<T> prefixed(std::string_view prefix, const ConnectWatch* watch, asio::awaitable<T> op) {
    std::optional<Error> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return;
        } else {
            co_return co_await std::move(op);
        }
    } catch (const RestRefused&) {
        // Passed on unchanged and caught ahead of the general handler, which would turn it into a
        // plain Error and hide that the restart was refused.
        throw;
    } catch (...) {
        failure.emplace(std::string(prefix) + reason_of(std::current_exception(), watch));
    }
    throw *failure;
}

}  // namespace

namespace {

asio::awaitable<void> greeting(FtpClient::Impl& impl) { co_await impl.expect({220}); }

// A cancel or time-out that fired before the control socket was open had
// nothing to close; the connect must not start after it.
void check_not_fired(const FtpClient::Impl& impl) {
    if (impl.watch && (impl.watch->cancelled || impl.watch->timed_out)) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> tcp_and_greeting(FtpClient::Impl& impl, std::optional<tcp::endpoint> first,
                                       std::string host, std::uint16_t port) {
    if (first) {
        // With an endpoint given, this one alone is tried; in the other branch the resolved
        // addresses are tried in turn.
        check_not_fired(impl);
        co_await own_listener::async_connect(impl.control, std::array{*first}, asio::use_awaitable);
    } else {
        tcp::resolver resolver(impl.control.get_executor());
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        // The lookup may have taken a while, so a cancel in that time is noticed here.
        check_not_fired(impl);
        co_await own_listener::async_connect(impl.control, results, asio::use_awaitable);
    }
    // Commands are short and each waits for its reply; without this the system could hold small
    // writes back.
    impl.control.set_option(tcp::no_delay(true));
    co_await greeting(impl);
}

// The order is fixed: AUTH TLS goes out in the clear, the handshake follows, and PBSZ must precede
// PROT. PROT P asks for TLS on data connections, which start_data takes for granted whenever the
// control connection has it.
asio::awaitable<void> explicit_upgrade(FtpClient::Impl& impl, bool ignore_cert) {
    co_await impl.command("AUTH TLS", {234});
    co_await impl.secure_control(ignore_cert);
    co_await impl.command("PBSZ 0", {200});
    co_await impl.command("PROT P", {200});
}

asio::awaitable<void> implicit_connect(FtpClient::Impl& impl, std::string host, std::uint16_t port,
                                       bool ignore_cert) {
    tcp::resolver resolver(impl.control.get_executor());
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    check_not_fired(impl);
    co_await own_listener::async_connect(impl.control, results, asio::use_awaitable);
    impl.control.set_option(tcp::no_delay(true));
    // Here TLS comes before the greeting, the reverse of the explicit form, where the greeting is
    // read in the clear.
    co_await impl.secure_control(ignore_cert);
    co_await greeting(impl);
}

// Sleeps until the time-out, a cancel or the end of the connect, whichever is first, and closes
// the connect's sockets in the first two cases.
asio::awaitable<void> watchdog(std::shared_ptr<ConnectWatch> watch, std::optional<std::chrono::seconds> timeout,
                               std::optional<CancelToken> cancel) {
    using namespace velmora::race_ops;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    if (timeout) {
        timer.expires_after(*timeout);
    } else {
        // Without a time-out the timer is set to the end of the clock's range, so the same
        // three-way wait serves both cases.
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    // Without a token from the caller a new one is used, which nobody cancels.
    CancelToken token = cancel ? *cancel : CancelToken();
    error_code ec;
    auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cancelled_wait = token.wait();
    auto done_wait = watch->finished.wait();
    co_await (std::move(expiry) || std::move(cancelled_wait) || std::move(done_wait));
    // Tested first: when the connect ended at the same moment, its result stands and nothing is
    // closed.
    if (watch->done) co_return;
    if (token.is_cancelled()) {
        watch->fire(false);
    } else if (timeout && !ec) {
        watch->fire(true);
    }
}

// Runs a connect on one strand with its watchdog; the watch ends with it.
asio::awaitable<std::unique_ptr<FtpClient>> finish_watch(std::shared_ptr<ConnectWatch> watch,
                                                         asio::awaitable<std::unique_ptr<FtpClient>> op) {
    std::exception_ptr failure;
    std::unique_ptr<FtpClient> client;
    try {
        // The failure is kept for later, because the watch has to be finished on this path too.
        client = co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool was_cancelled = watch->cancelled;
    const bool was_timed_out = watch->timed_out;
    // Clears the closers, so a late time-out cannot shut the socket of a client that has been
    // handed out.
    watch->finish();
    // A cancel outranks even a successful connect; the client is destroyed here.
    if (was_cancelled) throw cancelled();
    if (failure) std::rethrow_exception(failure);
    // The steps may have succeeded just as the time-out fired. The closers have then shut the
    // control socket, and the client would be of no use.
    if (was_timed_out) throw Error("ftp connect failed: Connection error: " + timed_out_text());
    co_return client;
}

template <class Body>
asio::awaitable<std::unique_ptr<FtpClient>> run_watched(std::optional<std::chrono::seconds> timeout,
                                                        std::optional<CancelToken> cancel, Body body) {
    // With a token already cancelled nothing is started.
    if (cancel && cancel->is_cancelled()) throw cancelled();
    auto ex = co_await asio::this_coro::executor;
    // Watchdog and connect run on this strand, so the flags and closers of the watch need no lock.
    auto strand = asio::make_strand(ex);
    auto watch = std::make_shared<ConnectWatch>();
    // With neither a time-out nor a cancel there is nothing to watch for.
    if (timeout || cancel) {
        auto dog = watchdog(watch, timeout, cancel);
        asio::co_spawn(strand, std::move(dog), asio::detached);
    }
    // Calling `body` only creates the coroutine; it starts when finish_watch awaits it on the
    // strand.
    auto work = finish_watch(watch, body(watch));
    auto client = co_await run_on(strand, std::move(work));
    co_return client;
}

}  // namespace

asio::awaitable<std::unique_ptr<FtpClient>> FtpClient::connect_steps(std::shared_ptr<ConnectWatch> watch,
                                                                     std::optional<std::chrono::seconds> timeout,
                                                                     std::string host, std::uint16_t port,
                                                                     std::int16_t security, bool ignore_cert) {
    std::shared_ptr<ssl::context> tls;
    if (security != 0) {
        // Accepted are 0 for plain, 1 for an upgrade after the greeting and 2 for TLS from the
        // first byte. Other values are refused before a connection is made.
        if (security != 1 && security != 2) throw Error("ftp security invalid: " + std::to_string(security));
        tls = build_tls_config(ignore_cert);
    }
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(ex);
    impl->host = host;
    impl->tls_config = tls;
    impl->ignore_cert = ignore_cert;
    impl->watch = watch;
    // Impl holds the watch and the watch holds this closer, so a shared pointer here would form a
    // cycle while the closers are in place.
    std::weak_ptr<Impl> weak = impl;
    watch->closers.push_back([weak] {
        if (auto i = weak.lock()) {
            error_code ec;
            i->control.close(ec);
        }
    });
    const ConnectWatch* w = watch.get();
    if (security == 2) {
        std::exception_ptr failure;
        try {
            co_await implicit_connect(*impl, host, port, ignore_cert);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A time-out gets its own text here; the general wording is for other failures.
            if (watch->timed_out) throw Error("ftps implicit connect timeout");
            throw Error("ftps implicit connect failed: " + reason_of(failure, w));
        }
        // Sent on their own after the connect, so that a refusal names the step that failed.
        auto pbsz = impl->command("PBSZ 0", {200});
        co_await prefixed("ftps implicit pbsz failed: ", w, std::move(pbsz));
        auto prot = impl->command("PROT P", {200});
        co_await prefixed("ftps implicit prot failed: ", w, std::move(prot));
    } else {
        const std::string tag = security == 0 ? "ftp" : "ftps";
        std::optional<tcp::endpoint> first;
        if (timeout) {
            // With a time-out only the first address is tried.
            const std::string address = host + ":" + std::to_string(port);
            auto resolver = std::make_shared<tcp::resolver>(ex);
            // Closing the socket does not stop a name lookup, so the resolver gets a closer of its
            // own.
            watch->closers.push_back([resolver] { resolver->cancel(); });
            std::optional<Error> failure;
            tcp::resolver::results_type results;
            try {
                results = co_await resolver->async_resolve(host, std::to_string(port), asio::use_awaitable);
            } catch (const std::exception& e) {
                failure.emplace(tag + " resolve " + address, e);
            }
            if (failure) throw *failure;
            if (results.empty()) throw Error(tag + " resolve empty: " + address);
            // results is known not to be empty, as the line above throws in that case.
            first = results.begin()->endpoint();
        }
        auto connect = tcp_and_greeting(*impl, first, host, port);
        const std::string prefix = tag + " connect failed: ";
        co_await prefixed(prefix, w, std::move(connect));
        if (security == 1) {
            auto upgrade = explicit_upgrade(*impl, ignore_cert);
            co_await prefixed("ftps explicit upgrade failed: ", w, std::move(upgrade));
        }
    }
    co_return std::make_unique<FtpClient>(impl);
}

asio::awaitable<std::unique_ptr<FtpClient>> FtpClient::connect_client(std::optional<std::chrono::seconds> timeout,
                                                                      std::string host, std::uint16_t port,
                                                                      std::int16_t security, bool ignore_cert) {
    // This lambda is not a coroutine itself: it passes copies to connect_steps, whose frame owns
    // them, so nothing refers back to the captures.
    auto body = [=](std::shared_ptr<ConnectWatch> watch) {
        return connect_steps(std::move(watch), timeout, host, port, security, ignore_cert);
    };
    co_return co_await run_watched(timeout, std::nullopt, body);
}

asio::awaitable<std::unique_ptr<FtpClient>> FtpClient::open_steps(std::shared_ptr<ConnectWatch> watch,
                                                                  OpenSettings s) {
    auto client = co_await connect_steps(watch, s.timeout, s.host, s.port, s.security, s.ignore_cert);
    // Login and the type change run under the same watch, so the time-out covers them together
    // with the connect.
    co_await client->login(s.username, s.password);
    // Binary mode keeps the server from converting line ends, so that files arrive unchanged and
    // restart offsets count bytes.
    co_await client->set_binary();
    co_return client;
}

asio::awaitable<std::unique_ptr<FtpClient>> FtpClient::open(OpenSettings settings, std::optional<CancelToken> cancel) {
    // Copied out before the settings are moved into the lambda on the next line.
    auto timeout = settings.timeout;
    auto body = [s = std::move(settings)](std::shared_ptr<ConnectWatch> watch) {
        return open_steps(std::move(watch), s);
    };
    co_return co_await run_watched(timeout, std::move(cancel), body);
}

namespace {

asio::awaitable<void> login_steps(FtpClient::Impl& impl, std::string user, std::string password) {
    check_argument(user);
    check_argument(password);
    const std::string user_line = "USER " + user;
    auto r = co_await impl.command(user_line, {230, 331});
    // 230 straight after USER means that no password is wanted; PASS is sent only when 331 asks
    // for it.
    if (r.code == 331) {
        const std::string pass_line = "PASS " + password;
        co_await impl.command(pass_line, {230});
    }
}

asio::awaitable<std::string> pwd_steps(FtpClient::Impl& impl) {
    auto r = co_await impl.command("PWD", {257});
    auto first = r.text.find('"');
    auto last = r.text.rfind('"');
    // Needs two separate quotes: `"/home/a" is current` gives /home/a, while a single quote makes
    // both positions equal and is refused.
    if (first == std::string::npos || last == first) throw FtpClient::Impl::unexpected(r);
    co_return r.text.substr(first + 1, last - first - 1);
}

asio::awaitable<void> simple(FtpClient::Impl& impl, std::string_view verb, std::string arg,
                             Codes codes) {
    check_argument(arg);
    const std::string line = std::string(verb) + " " + arg;
    co_await impl.command(line, codes);
}

asio::awaitable<void> list_steps(FtpClient::Impl& impl, std::string path,
                                 std::function<void(std::string_view)> take) {
    check_argument(path);
    // Without a path the server lists its current folder.
    const std::string line = path.empty() ? std::string("LIST") : "LIST " + path;
    co_await impl.start_data(line);
    std::vector<char> chunk(64 * 1024);
    try {
        while (true) {
            auto n = co_await impl.data_read(asio::buffer(chunk));
            // A count of 0 is not enough by itself; data_eof must confirm the end.
            if (n == 0 && impl.data_eof) break;
            take(std::string_view(chunk.data(), n));
        }
    } catch (...) {
        // Closes the data connection but does not read the final reply. A caller that wants to go
        // on using the connection must therefore not throw from `take`, which is why list_entries
        // catches inside its callback.
        impl.close_data();
        throw;
    }
    co_await impl.finish_data();
}

asio::awaitable<void> rename_steps(FtpClient::Impl& impl, std::string from, std::string to) {
    // Both names are checked before RNFR, so a bad target does not leave the server waiting for an
    // RNTO.
    check_argument(from);
    check_argument(to);
    const std::string rnfr = "RNFR " + from;
    // 350 says that the source was accepted and the new name is expected next.
    co_await impl.command(rnfr, {350});
    const std::string rnto = "RNTO " + to;
    co_await impl.command(rnto, {250, 200});
}

asio::awaitable<void> open_transfer(FtpClient::Impl& impl, std::string_view verb, std::string path,
                                    std::optional<std::uint64_t> rest) {
    check_argument(path);
    const std::string line = std::string(verb) + " " + path;
    // Returns with the data connection open; the caller moves the data and must then call
    // finish_data.
    co_await impl.start_data(line, rest);
}

}  // namespace

asio::awaitable<void> FtpClient::login(std::string user, std::string password) {
    auto op = login_steps(*impl_, std::move(user), std::move(password));
    // The watch is passed on, so a time-out during login is reported as one and not as a closed
    // socket.
    co_await prefixed("ftp login failed: ", impl_->watch.get(), std::move(op));
}

asio::awaitable<void> FtpClient::set_binary() {
    auto op = impl_->command("TYPE I", {200});
    co_await prefixed("ftp type binary failed: ", impl_->watch.get(), std::move(op));
}

asio::awaitable<void> FtpClient::cwd(std::string path) {
    auto op = simple(*impl_, "CWD", std::move(path), {200, 250});
    // No watch from here on: its flags speak of the connect, which is over.
    co_await prefixed("ftp cwd failed: ", nullptr, std::move(op));
}

asio::awaitable<std::string> FtpClient::pwd() {
    auto op = pwd_steps(*impl_);
    co_return co_await prefixed("ftp pwd failed: ", nullptr, std::move(op));
}

// Collects the pieces of the other form into one string.
asio::awaitable<std::string> FtpClient::list(std::string path) {
    auto bytes = std::make_shared<std::string>();
    std::function<void(std::string_view)> take = [bytes](std::string_view piece) { bytes->append(piece); };
    co_await list(std::move(path), std::move(take));
    co_return std::move(*bytes);
}

asio::awaitable<void> FtpClient::list(std::string path, std::function<void(std::string_view)> take) {
    auto op = list_steps(*impl_, std::move(path), std::move(take));
    co_await prefixed("ftp list failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::mkdir(std::string path) {
    auto op = simple(*impl_, "MKD", std::move(path), {257, 200});
    co_await prefixed("ftp mkdir failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::rm(std::string path) {
    auto op = simple(*impl_, "DELE", std::move(path), {250, 200});
    co_await prefixed("ftp rm failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::rmdir(std::string path) {
    auto op = simple(*impl_, "RMD", std::move(path), {250, 200});
    co_await prefixed("ftp rmdir failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::rename(std::string from, std::string to) {
    auto op = rename_steps(*impl_, std::move(from), std::move(to));
    co_await prefixed("ftp rename failed: ", nullptr, std::move(op));
}

// Accepts 213 as proof that the file exists and drops the size in it.
asio::awaitable<void> FtpClient::probe_file(std::string path) {
    auto op = simple(*impl_, "SIZE", std::move(path), {213});
    co_await prefixed("ftp size failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::resume(std::uint64_t offset) {
    // The lambda captures nothing and receives the line by value, so the coroutine's frame owns
    // it.
    auto op = [](Impl& impl, std::string line) -> asio::awaitable<void> {
        co_await impl.command(line, {350});
    }(*impl_, "REST " + std::to_string(offset));
    co_await prefixed("ftp rest failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::quit() {
    auto op = impl_->command("QUIT", {221});
    co_await prefixed("ftp quit failed: ", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::retr(std::string path, std::optional<std::uint64_t> rest) {
    auto op = open_transfer(*impl_, "RETR", std::move(path), rest);
    // The empty prefix adds no text, as the caller puts its own in front; the call still brings
    // failures into the common wording.
    co_await prefixed("", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::stor(std::string path, std::optional<std::uint64_t> rest) {
    auto op = open_transfer(*impl_, "STOR", std::move(path), rest);
    co_await prefixed("", nullptr, std::move(op));
}

asio::awaitable<std::size_t> FtpClient::data_read(std::span<std::uint8_t> into) {
    while (true) {
        auto op = impl_->data_read(asio::buffer(into.data(), into.size()));
        auto n = co_await prefixed("", nullptr, std::move(op));
        // Repeats while a read brings nothing and the data has not ended, so 0 tells the caller
        // that no more will come. `into` must have room for at least one byte, which
        // FtpReader::read sees to.
        if (n > 0 || impl_->data_eof || !impl_->data_open) co_return n;
    }
}

asio::awaitable<void> FtpClient::data_write(std::span<const std::uint8_t> bytes) {
    auto op = impl_->data_write(asio::buffer(bytes.data(), bytes.size()));
    co_await prefixed("", nullptr, std::move(op));
}

asio::awaitable<void> FtpClient::finish_data() {
    auto op = impl_->finish_data();
    co_await prefixed("", nullptr, std::move(op));
}

// True only while the data connection exists, since close_data removes the stream; it has to be
// asked before the transfer is finished.
bool FtpClient::data_secured() const { return impl_->data_tls != nullptr; }

void FtpClient::drop_data() {
    // A plain one is reset, not closed in order: what the socket still holds
    // is not sent. A secured one closes as it did (servers that insist on
    // session reuse drop the session of a reset one).
    if (impl_->data_open && !impl_->data_tls) {
        error_code ec;
        impl_->data.set_option(asio::socket_base::linger(true, 0), ec);
    }
    // The server's final reply is still outstanding after this; finish_data has to follow before
    // the next command, as settle() does.
    impl_->close_data();
}

}  // namespace velmora::ftp
