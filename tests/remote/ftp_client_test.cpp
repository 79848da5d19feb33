// The FTP side of the file-transfer contract against real servers on
// loopback: pyftpdlib (plain, explicit FTPS and misbehaving variants) and
// vsftpd (implicit and explicit FTPS with session reuse required).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "ftp_peers.hpp"
#include "remote/ftp/client_transfer_ftp.hpp"
#include "core/cancel_session.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace ftp_client_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The fields are optional because a missing value and an empty one are different cases: a missing
// password is refused, while an empty one passes the settings check.
struct Login {
    std::optional<std::string> user = "tester";
    std::optional<std::string> password = "s3cret";
};

// Builds the context straight from entities, without a database. An absent timeout is passed on as
// absent, which leaves the connect without a limit.
std::shared_ptr<FtpContext> ftp_context(std::string host, std::uint16_t port, std::int16_t security = 0,
                                        bool ignore_cert = false, Login login = {},
                                        std::optional<std::uint64_t> timeout = std::nullopt) {
    entity::device::Model d;
    d.host = std::move(host);
    auto cfg = entity::config_ftp::make_default();
    entity::ConfigTermBase base;
    base.port = port;
    base.username = login.user;
    base.password = login.password;
    base.connect_timeout_seconds = timeout;
    cfg.base = entity::encode_term_base(base);
    cfg.security = security;
    cfg.ignore_cert = ignore_cert;
    return std::make_shared<FtpContext>(FtpContext{Shared(cfg), WindowSize{}, Shared(d)});
}

// Collects the events of an open. The callback keeps a plain pointer to this object, so the object
// must outlive the last call of the callback.
struct Events {
    std::mutex mutex;
    std::vector<RespEventSftp> seen;
    SftpEventCallback callback() {
        return std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
            [this](RespEventSftp ev) -> asio::awaitable<void> {
                // The lock is held without a co_await in between, so the coroutine cannot suspend
                // or change threads while it owns the mutex.
                std::lock_guard g(mutex);
                seen.push_back(std::move(ev));
                co_return;
            });
    }
};

// The detailed text of what `op` throws, or "no error".
template <class T>
std::string failure(asio::awaitable<T> op) {
    try {
        run_async(std::move(op));
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "no error";
}

// Takes over the reader and reads until a read returns 0, which marks a proper end. A broken
// transfer throws instead, so it cannot pass for a shorter file. Owning the reader also releases
// it afterwards, and until then other operations of the same client would wait.
asio::awaitable<std::string> read_all(std::unique_ptr<AsyncReader> r) {
    std::string out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
        auto n = co_await r->read(buf);
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    co_return out;
}

// Offers at most 64 KiB at a time and moves on by what the writer accepted, which may be less.
// Empty data still reaches shutdown and so makes an empty file.
asio::awaitable<void> write_all(std::unique_ptr<AsyncWriter> w, std::string data) {
    std::size_t at = 0;
    while (at < data.size()) {
        auto piece = std::min<std::size_t>(64 * 1024, data.size() - at);
        at += co_await w->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + at, piece));
    }
    // An upload counts as done only after this call: a server's final refusal of the file surfaces
    // here, not in the writes.
    co_await w->shutdown();
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
// with "" would not prove that the file exists.
std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The i / 7 part keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 36. The
// pattern repeats after 1792 bytes, which does not divide 64 KiB, so a lost or swapped 64 KiB
// piece changes the content.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

class FtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs, with root still empty.
        if (!PyFtpd::available()) GTEST_SKIP() << "pyftpdlib or pyOpenSSL missing: install python3-pyftpdlib";
        root = make_temp_dir("velmora-ftp-root");
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
        TestCerts::discard();
    }
    // An opened client on `server` (plain unless told).
    std::shared_ptr<ClientTransferFtp> opened(std::uint16_t port, std::int16_t security = 0, bool ignore = false) {
        auto c = std::make_shared<ClientTransferFtp>();
        // The events live only as long as this method, so the callback must not be called once
        // open_ftp has finished.
        Events ev;
        run_async(c->open_ftp(ftp_context("127.0.0.1", port, security, ignore), ev.callback()));
        return c;
    }
    fs::path root;
};

// Each case spoils one setting and keeps the others usable. The port belongs to a listener that
// accepts nothing useful, so a setting that slipped through would not produce the expected text.
TEST_F(FtpClientTest, settings_are_checked_before_anything_is_connected) {
    SilentListener silent;
    const auto p = silent.port();
    struct Case {
        std::shared_ptr<FtpContext> ctx;
        const char* text;
    } cases[] = {
        {ftp_context("", p), "ftp host empty"},
        {ftp_context("127.0.0.1", 0), "ftp port invalid"},
        {ftp_context("127.0.0.1", p, 0, false, Login{std::nullopt, "x"}), "ftp username missing"},
        {ftp_context("127.0.0.1", p, 0, false, Login{"u", std::nullopt}), "ftp password missing"},
        {ftp_context("127.0.0.1", p, 3), "ftp security invalid: 3"},
        {ftp_context("127.0.0.1", p, -1), "ftp security invalid: -1"},
    };
    for (auto& c : cases) {
        auto client = std::make_shared<ClientTransferFtp>();
        Events ev;
        EXPECT_EQ(failure(client->open_ftp(c.ctx, ev.callback())), c.text);
        // No step may be reported for refused settings, and the client must still count as not
        // opened afterwards.
        EXPECT_TRUE(ev.seen.empty());
        EXPECT_EQ(failure(client->list_dir("/")), "ftp not opened");
    }
    // A base that is not a terminal base fails with its decoding error.
    auto bad = ftp_context("127.0.0.1", p);
    // The port is text where a number is expected. The wording of that error comes from the
    // decoder, so the test only asks that the open fails.
    bad->config.write()->base = nlohmann::json{{"port", "x"}};
    auto client = std::make_shared<ClientTransferFtp>();
    Events ev;
    EXPECT_NE(failure(client->open_ftp(bad, ev.callback())), "no error");
}

TEST_F(FtpClientTest, open_logs_in_reports_one_step_and_reaches_home) {
    PyFtpd server(root, {});
    ASSERT_TRUE(server.ready());
    auto client = std::make_shared<ClientTransferFtp>();
    Events ev;
    run_async(client->open_ftp(ftp_context("127.0.0.1", server.port()), ev.callback()));
    // Exactly one event is expected for the whole open, and it already shows the finished step at
    // 100.
    ASSERT_EQ(ev.seen.size(), 1u);
    auto* step = std::get_if<RespEventSftp::OpenStep>(&ev.seen[0].kind);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->step.step.step_type, 300);
    EXPECT_EQ(step->step.step.progress, 100);
    // The step carries the id of the client that sent it, so a receiver can assign it to the right
    // transfer.
    EXPECT_EQ(step->step.client_transfer_id, client->get_id());
    EXPECT_EQ(run_async(client->home_dir()), "/");

    auto wrong = std::make_shared<ClientTransferFtp>();
    EXPECT_EQ(failure(wrong->open_ftp(ftp_context("127.0.0.1", server.port(), 0, false, Login{"tester", "nope"}),
                                      ev.callback())),
              "ftp login failed: Invalid response: [530] Authentication failed.");
    // Closing twice; afterwards the client is not opened.
    run_async(client->close());
    run_async(client->close());
    EXPECT_EQ(failure(client->home_dir()), "ftp not opened");
}

TEST_F(FtpClientTest, a_server_that_answers_user_with_230_gets_no_password) {
    // The log lies beside the root, not in it, so it cannot appear in listings. TearDown removes
    // only the root, so the test deletes the log itself.
    const auto log = root.string() + ".log";
    PyFtpd server(root, {.user230 = true, .log = log});
    ASSERT_TRUE(server.ready());
    auto client = std::make_shared<ClientTransferFtp>();
    Events ev;
    // An empty password is accepted by the settings check and never sent; the
    // 230 comes as a multi-line reply.
    run_async(client->open_ftp(ftp_context("127.0.0.1", server.port(), 0, false, Login{"tester", ""}),
                               ev.callback()));
    EXPECT_EQ(run_async(client->home_dir()), "/");
    // The complete log is compared, so a PASS at any point would make the test fail.
    EXPECT_EQ(file_text(log), "USER tester\nTYPE I\nPWD\n");
    fs::remove(log);
}

TEST_F(FtpClientTest, browse_create_rename_delete_and_resolve) {
    PyFtpd server(root, {});
    ASSERT_TRUE(server.ready());
    // Before open: the root answers, chmod and links are refused, the rest is not opened.
    auto client = std::make_shared<ClientTransferFtp>();
    // The empty path is answered as the root without a connection, and as a directory although the
    // caller asked for a file.
    auto top = run_async(client->stat("", FileKind::File));
    EXPECT_EQ(top.name, "/");
    EXPECT_EQ(top.kind, FileKind::Directory);
    EXPECT_EQ(failure(client->chmod({"/a"}, 0644)), "ftp does not support chmod");
    EXPECT_EQ(failure(client->read_link("/a")), "ftp does not support symlink: /a");
    EXPECT_EQ(failure(client->exists("/a")), "ftp not opened");
    client = opened(server.port());

    // The folders x and y do not exist yet; creating the file has to create them on the way.
    run_async(client->create("/x/y/f.txt", FileKind::File, std::nullopt));
    ASSERT_TRUE(fs::is_regular_file(root / "x/y/f.txt"));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the next command reaches the server.
    std::ofstream(root / "x/y/f.txt") << "some bytes";
    // Creating a file that exists empties it and is not an error, as the size of 0 below shows.
    run_async(client->create("/x/y/f.txt", FileKind::File, std::nullopt));
    EXPECT_EQ(fs::file_size(root / "x/y/f.txt"), 0u);
    // A missing leading slash, a doubled one and a trailing one all go: the directory ends up as
    // /a/b.
    run_async(client->create("a//b/", FileKind::Directory, std::nullopt));
    EXPECT_TRUE(fs::is_directory(root / "a/b"));
    EXPECT_EQ(failure(client->create("/l", FileKind::Symlink, "/x")), "ftp does not support symlink");
    EXPECT_EQ(failure(client->create("/o", FileKind::Other, std::nullopt)), "cannot create entry of kind Other");

    std::ofstream(root / "x/.hidden") << "123";
    std::ofstream(root / "x/A") << "1";
    auto rows = run_async(client->list_dir("/x"));
    std::map<std::string, FileEntry> by_name;
    // The order of the rows is not part of the contract, so they are looked up by name.
    for (auto& r : rows) by_name[r.name] = r;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["y"].kind, FileKind::Directory);
    EXPECT_FALSE(by_name["y"].size);
    EXPECT_EQ(by_name["y"].path, "/x/y");
    EXPECT_TRUE(by_name[".hidden"].hidden);
    EXPECT_EQ(by_name[".hidden"].size, 3u);
    EXPECT_TRUE(by_name[".hidden"].mtime.has_value());

    // The kind passed in is only a hint here: asked for as a directory, the entry still comes back
    // as the file of 3 bytes.
    EXPECT_EQ(run_async(client->stat("/x/.hidden", FileKind::Directory)).size, 3u);
    // Names are compared with their case: A exists, a does not.
    EXPECT_EQ(failure(client->stat("/x/a", FileKind::File)), "ftp stat not found: /x/a");
    EXPECT_EQ(failure(client->stat("notes.txt", FileKind::File)), "ftp stat parent missing: notes.txt");
    EXPECT_TRUE(run_async(client->exists("/x/A")));
    EXPECT_FALSE(run_async(client->exists("/x/a")));
    // For a bare name, where stat fails over the missing parent, exists answers true. That answer
    // is therefore no proof that the file is there.
    EXPECT_TRUE(run_async(client->exists("notes.txt")));

    auto props = run_async(client->stat_properties("/x", FileKind::Directory));
    ASSERT_TRUE(props.dir);
    // The totals go down into subfolders: y is the one directory, and the files are .hidden with 3
    // bytes, A with 1 and the emptied y/f.txt with 0, so 3 files and 4 bytes.
    EXPECT_EQ(props.dir->dir_count, 1u);
    EXPECT_EQ(props.dir->file_count, 3u);
    EXPECT_EQ(props.dir->total_size, 4u);
    // The kind decides whether totals are gathered; asked about as a file, the same path gives
    // none.
    EXPECT_FALSE(run_async(client->stat_properties("/x", FileKind::File)).dir);

    run_async(client->rename("/x/A", "/x/B"));
    EXPECT_TRUE(fs::exists(root / "x/B"));
    EXPECT_EQ(failure(client->rename("/x/missing", "/x/C")).rfind("ftp rename failed: Invalid response: [550]", 0), 0u);

    EXPECT_EQ(run_async(client->realpath("/x/../a/b")), "/a/b");
    // realpath resolves a path by changing into it on the server, so a file fails with the cwd
    // error. The next check shows that home_dir still answers "/" after those changes.
    EXPECT_EQ(failure(client->realpath("/x/B")).rfind("ftp cwd failed: Invalid response: [550]", 0), 0u);
    EXPECT_EQ(run_async(client->home_dir()), "/");

    std::vector<RespSftpDeleteProgress> progress;
    auto record = std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
        [&progress](RespSftpDeleteProgress p) -> asio::awaitable<void> {
            progress.push_back(p);
            co_return;
        });
    // The file is listed before its folder because the server removes only empty directories, and
    // the items are handled in the given order.
    run_async(client->remove({{"/x/y/f.txt", FileKind::File}, {"/x/y", FileKind::Directory}, {"/x/B", FileKind::File}},
                             std::nullopt, record));
    ASSERT_EQ(progress.size(), 3u);
    // Progress counts items: after the first of three it stands at 33.3 percent, and finish is set
    // on the last one only.
    EXPECT_FLOAT_EQ(progress[0].percent, 33.333336f);
    EXPECT_FALSE(progress[1].finish);
    EXPECT_TRUE(progress[2].finish);
    EXPECT_FALSE(fs::exists(root / "x/y"));
    // A failure on the second item leaves the first removed.
    progress.clear();
    std::ofstream(root / "x/1") << "";
    auto text = failure(client->remove({{"/x/1", FileKind::File}, {"/x/none", FileKind::File}}, std::nullopt, record));
    EXPECT_EQ(text.rfind("ftp rm failed: Invalid response: [550]", 0), 0u) << text;
    // Only the item that was really removed has been reported; the failed one adds no progress.
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_FALSE(fs::exists(root / "x/1"));

    // A cancelled plan listing never reaches the server.
    auto cancel = CancelSession::create();
    cancel->cancel();
    EXPECT_EQ(failure(client->list_dir_for_transfer_plan("/x", cancel->notify())), "cancelled");
    // Without a cancel the same listing works, and .hidden is the single entry left in /x.
    EXPECT_EQ(run_async(client->list_dir_for_transfer_plan("/x", std::nullopt)).size(), 1u);
    // Path arguments cannot carry a second command.
    EXPECT_EQ(failure(client->create("/bad\r\nDELE x", FileKind::Directory, std::nullopt)),
              "ftp mkdir failed: Invalid argument: line break");
}

// The commands the server received, one per line.
std::vector<std::string> commands(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(file_text(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(FtpClientTest, streams_in_three_write_modes_and_back) {
    const auto log = root.string() + ".log";
    PyFtpd server(root, {.log = log});
    ASSERT_TRUE(server.ready());
    auto client = opened(server.port());
    // 3 MiB and 17 bytes make 48 full pieces of 64 KiB and a last one of 17, so a short final
    // piece is covered too.
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    // The arguments after the path choose the mode: no offset and false mean a new file only, true
    // permits overwriting, and an offset resumes. The missing folders new and dir are created on
    // the way.
    auto w = run_async(client->open_write("/new/dir/file.bin", std::nullopt, false, body.size(), noop_transfer_handler()));
    run_async(write_all(std::move(w), body));
    EXPECT_EQ(file_text(root / "new/dir/file.bin"), body);
    EXPECT_EQ(run_async(read_all(run_async(client->open_read("/new/dir/file.bin")))), body);

    // Exclusive refuses before STOR; overwrite cuts; resume keeps what lies beyond.
    EXPECT_EQ(failure(client->open_write("/new/dir/file.bin", std::nullopt, false, std::nullopt,
                                         noop_transfer_handler())),
              "ftp target exists: /new/dir/file.bin");
    EXPECT_EQ(file_text(root / "new/dir/file.bin"), body);
    run_async(write_all(run_async(client->open_write("/new/dir/file.bin", std::nullopt, true, std::nullopt,
                                                     noop_transfer_handler())),
                        "short"));
    EXPECT_EQ(file_text(root / "new/dir/file.bin"), "short");
    auto stors = [&] {
        int n = 0;
        // starts_with gives a bool, which adds 1 for a STOR line and 0 for another command.
        for (const auto& c : commands(log)) n += c.starts_with("STOR ");
        return n;
    };
    EXPECT_EQ(stors(), 2);  // the refused exclusive write sent none
    // Resume at 0 still sends REST, and checks nothing first.
    fs::remove(log);
    run_async(write_all(run_async(client->open_write("/new/dir/file.bin", 0, false, std::nullopt,
                                                     noop_transfer_handler())),
                        "x"));
    auto sent = commands(log);
    // Guards the index size() - 3 below, which would wrap around for a shorter log.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3], "PASV");
    EXPECT_EQ(sent[sent.size() - 2], "REST 0");
    EXPECT_EQ(sent.back(), "STOR /new/dir/file.bin");
    std::ofstream(root / "r.txt") << "0123456789";
    run_async(write_all(run_async(client->open_write("/r.txt", 2, false, std::nullopt, noop_transfer_handler())), "ab"));
    // Two bytes from offset 2 replace "23", and the rest of the old file stays: a resumed write
    // does not cut it.
    EXPECT_EQ(file_text(root / "r.txt"), "01ab456789");
    std::vector<RespSftpTfProgress> seen;
    // The handler may run on another thread than the test, so both sides take this lock around
    // seen.
    std::mutex m;
    auto progress = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
        [&](RespSftpTfProgress p) -> asio::awaitable<void> {
            std::lock_guard g(m);
            seen.push_back(p);
            co_return;
        });
    // Progress counts from the resume offset (a report comes 500 ms after the last).
    run_async([](std::unique_ptr<AsyncWriter> w) -> asio::awaitable<void> {
        const std::uint8_t x = 'X', y = 'Y';
        co_await w->write(std::span(&x, 1));
        // The pause is longer than the 500 ms between reports, so the second byte comes late
        // enough to get a report of its own.
        asio::steady_timer pause(co_await asio::this_coro::executor, 600ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await w->write(std::span(&y, 1));
        co_await w->shutdown();
    }(run_async(client->open_write("/r.txt", 4, false, 6, progress))));
    EXPECT_EQ(file_text(root / "r.txt"), "01abXY6789");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(m);
        // The offset of 4 and the two bytes written make 6, which is also the total passed to
        // open_write.
        return !seen.empty() && seen.back().transfer_done == 6;
    }));
    EXPECT_EQ(run_async(read_all(run_async(client->open_read("/r.txt", 4)))), "XY6789");
    // The missing file is reported by open_read itself, before a reader exists.
    EXPECT_EQ(failure(client->open_read("/nothing")).rfind("ftp retr failed: Invalid response: [550]", 0), 0u);
    fs::remove(log);
}

TEST_F(FtpClientTest, an_operation_waits_while_a_stream_is_open) {
    PyFtpd server(root, {});
    ASSERT_TRUE(server.ready());
    auto client = opened(server.port());
    // Larger than what a download reads ahead.
    std::ofstream(root / "f.bin") << pattern(16 << 20);
    auto reader = run_async(client->open_read("/f.bin"));
    std::atomic<bool> listed{false};
    // The listing below is spawned on the process runtime and would not begin unless that is
    // running.
    runtime::start();
    // co_spawn receives the lambda itself, not the coroutine it returns, so it keeps the closure
    // alive while the listing waits. Client and listed are captured by reference and must still
    // exist when the listing ends.
    asio::co_spawn(runtime::io(), [&]() -> asio::awaitable<void> {
        co_await client->list_dir("/");
        listed = true;
    }, asio::detached);
    // Gives the listing time to finish wrongly. With the reader still open it has to be waiting.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(listed.load());
    // Dropped half-read: the listing follows once the transfer is settled.
    std::vector<std::uint8_t> buf(1000);
    EXPECT_EQ(run_async(reader->read(buf)), 1000u);
    // Dropping the reader ends a download that is far from complete. The client must deal with the
    // server's answer to it before the next command, or later replies would be matched to the
    // wrong commands.
    reader.reset();
    EXPECT_TRUE(eventually([&] { return listed.load(); }));
    EXPECT_EQ(run_async(client->list_dir("/")).size(), 1u);
}

TEST_F(FtpClientTest, failures_after_the_transfer_began_are_errors_not_ends) {
    {
        PyFtpd server(root, {.stor552 = true});
        ASSERT_TRUE(server.ready());
        auto client = opened(server.port());
        auto w = run_async(client->open_write("/up.bin", std::nullopt, true, std::nullopt, noop_transfer_handler()));
        // The server takes the data and refuses only at the end, so the error shows only if
        // shutdown waits for the final reply.
        EXPECT_EQ(failure(write_all(std::move(w), pattern(100000))),
                  "ftp stor finish failed: Invalid response: [552] Exceeded storage allocation.");
        // The connection goes on serving.
        EXPECT_EQ(run_async(client->list_dir("/")).size(), 1u);
    }
    PyFtpd server(root, {});
    ASSERT_TRUE(server.ready());
    auto client = opened(server.port());
    // At 64 MiB the file is too large to be buffered whole after the first read, so stopping the
    // server cuts the transfer off in the middle.
    std::ofstream(root / "big.bin") << pattern(64 << 20);
    auto reader = run_async(client->open_read("/big.bin"));
    std::vector<std::uint8_t> buf(64 * 1024);
    EXPECT_GT(run_async(reader->read(buf)), 0u);
    server.stop();
    // Reads on until the end or an error. If the cut were taken for a normal end, the loop would
    // stop at 0 and the result would be "no error".
    auto text = failure([](std::unique_ptr<AsyncReader> r) -> asio::awaitable<void> {
        std::vector<std::uint8_t> b(64 * 1024);
        while (co_await r->read(b) > 0) {
        }
    }(std::move(reader)));
    EXPECT_EQ(text.rfind("ftp retr finish failed: ", 0), 0u) << text;
}

TEST_F(FtpClientTest, listings_of_dos_machine_and_broken_servers) {
    {
        // The root is empty, yet two rows arrive: the server variant sends a prepared listing, so
        // what is tested is how the client reads it.
        PyFtpd server(root, {.list = "dos"});
        ASSERT_TRUE(server.ready());
        auto rows = run_async(opened(server.port())->list_dir("/"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].name, "Docs");
        EXPECT_EQ(rows[0].kind, FileKind::Directory);
        EXPECT_EQ(rows[1].size, 1234u);
    }
    {
        PyFtpd server(root, {.list = "mlsx"});
        ASSERT_TRUE(server.ready());
        auto client = opened(server.port());
        auto rows = run_async(client->list_dir("/"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].path, "/docs");
        EXPECT_EQ(rows[1].size, 42u);
        EXPECT_EQ(rows[1].mtime, 1704164645u);
        // stat gives the same size as the listing for this entry, so both understand the machine
        // format.
        EXPECT_EQ(run_async(client->stat("/notes.txt", FileKind::File)).size, 42u);
    }
    PyFtpd server(root, {.list = "broken"});
    ASSERT_TRUE(server.ready());
    // A line that cannot be parsed fails the whole listing and is quoted in the error, instead of
    // silently missing from the result.
    EXPECT_EQ(failure(opened(server.port())->list_dir("/")),
              "ftp list parse failed: Syntax error: invalid line line=type=socket;x");
}

TEST_F(FtpClientTest, explicit_tls_verifies_the_server_unless_told_not_to) {
    if (!TestCerts::get().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    // Declared at the top of the test so that the test authority stays trusted for all servers
    // below. The failures that follow then come from the name or the signer.
    TrustTestCa trust;
    {
        PyFtpd server(root, {.tls = true});
        ASSERT_TRUE(server.ready());
        auto client = opened(server.port(), 1);
        const std::string body = pattern(2 << 20);
        run_async(write_all(run_async(client->open_write("/t.bin", std::nullopt, true, std::nullopt,
                                                         noop_transfer_handler())),
                            body));
        EXPECT_EQ(file_text(root / "t.bin"), body);
        EXPECT_EQ(run_async(read_all(run_async(client->open_read("/t.bin")))), body);
        // The certificate names 127.0.0.1, not localhost.
        auto named = std::make_shared<ClientTransferFtp>();
        Events ev;
        // Connects to the same server under another name. Only the name check can fail here, since
        // the same certificate was accepted just before.
        auto text = failure(named->open_ftp(ftp_context("localhost", server.port(), 1), ev.callback()));
        EXPECT_EQ(text.rfind("ftps explicit upgrade failed: Secure error: ", 0), 0u) << text;
    }
    {
        PyFtpd server(root, {.tls = true, .self_signed = true});
        ASSERT_TRUE(server.ready());
        auto client = std::make_shared<ClientTransferFtp>();
        Events ev;
        auto text = failure(client->open_ftp(ftp_context("127.0.0.1", server.port(), 1), ev.callback()));
        EXPECT_EQ(text.rfind("ftps explicit upgrade failed: Secure error: ", 0), 0u) << text;
        // The last argument turns verification off, and the server refused above can now be used.
        auto ignoring = opened(server.port(), 1, true);
        // The one entry is t.bin from the first block, as the servers share one root.
        EXPECT_EQ(run_async(ignoring->list_dir("/")).size(), 1u);
    }
    PyFtpd refusing(root, {.tls = true, .refuse_auth = true});
    ASSERT_TRUE(refusing.ready());
    auto client = std::make_shared<ClientTransferFtp>();
    Events ev;
    // When the server declines TLS, the open has to fail; going on in plain text would send the
    // login unencrypted.
    EXPECT_EQ(failure(client->open_ftp(ftp_context("127.0.0.1", refusing.port(), 1), ev.callback())),
              "ftps explicit upgrade failed: Invalid response: [504] AUTH TLS not available.");
}

TEST_F(FtpClientTest, vsftpd_serves_implicit_and_explicit_tls_with_session_reuse) {
    if (!Vsftpd::available()) GTEST_SKIP() << "vsftpd is not installed";
    if (!TestCerts::get().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    TrustTestCa trust;
    // Security 2 is TLS from the first byte, 1 an upgrade of a plain connection; both go through
    // the same steps.
    for (int security : {2, 1}) {
        SCOPED_TRACE(security);
        Vsftpd server(security);
        ASSERT_TRUE(server.ready());
        auto client = std::make_shared<ClientTransferFtp>();
        Events ev;
        run_async(client->open_ftp(
            ftp_context("127.0.0.1", server.port(), static_cast<std::int16_t>(security), false, Login{"anonymous", ""}),
            ev.callback()));
        const std::string body = pattern(5 << 20);
        // This write permits no overwriting, so it works in the second round only if that server's
        // root does not hold the file yet.
        run_async(write_all(run_async(client->open_write("/pub/sub/v.bin", std::nullopt, false, std::nullopt,
                                                         noop_transfer_handler())),
                            body));
        EXPECT_EQ(file_text(server.root() / "pub/sub/v.bin"), body);
        // The server demands that data connections reuse the TLS session of the control
        // connection. Upload, download and listing each open a data connection, so they would fail
        // without the reuse.
        EXPECT_EQ(run_async(read_all(run_async(client->open_read("/pub/sub/v.bin")))), body);
        auto rows = run_async(client->list_dir("/pub/sub"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].size, body.size());
        run_async(client->close());
    }
}

TEST_F(FtpClientTest, a_silent_server_times_out_and_a_close_ends_a_connect) {
    SilentListener silent;
    auto client = std::make_shared<ClientTransferFtp>();
    Events ev;
    auto started = std::chrono::steady_clock::now();
    // The TCP connection succeeds, but the handshake gets no answer, so the limit of 2 seconds has
    // to cover more than the connect itself.
    EXPECT_EQ(failure(client->open_ftp(ftp_context("127.0.0.1", silent.port(), 2, false, {}, 2), ev.callback())),
              "ftps implicit connect timeout");
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 100 ms for timer inaccuracy and shows that the limit was really
    // waited for; the upper one leaves room for a slow machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    // The same client is used again after a failed open. Here the limit of 1 second expires while
    // waiting for the greeting of the plain protocol.
    EXPECT_EQ(failure(client->open_ftp(ftp_context("127.0.0.1", silent.port(), 0, false, {}, 1), ev.callback())),
              "ftp connect failed: Connection error: Connection timed out");
    // Without a time-out, a cancel (the session's close) ends the wait.
    CancelToken cancel;
    // The thread gets a copy of the token. Copies share their state, so cancelling this one ends
    // the open that was given the other.
    std::thread closer([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel.cancel();
    });
    EXPECT_EQ(failure(client->open_ftp(ftp_context("127.0.0.1", silent.port(), 1), ev.callback(), cancel)),
              "cancelled");
    closer.join();
    // None of the three failed opens may have reported its login step.
    EXPECT_TRUE(ev.seen.empty());
}

// A cancel that lands while the address is still being resolved, before the
// socket exists, must still end the connect: the silent listener would
// otherwise hold it forever. The listener is closed after 10 s so that a lost
// cancel fails the test rather than hanging it.
TEST_F(FtpClientTest, a_cancel_in_the_first_moments_of_a_connect_ends_it) {
    for (int round = 0; round < 3; ++round) {
        // The moment between resolving and connecting cannot be hit on purpose, so delays from 0
        // to 3200 microseconds are tried, and the whole series runs three times.
        for (auto delay : {0us, 20us, 50us, 100us, 200us, 400us, 800us, 1600us, 3200us}) {
            SCOPED_TRACE(delay.count());
            SilentListener silent;
            auto client = std::make_shared<ClientTransferFtp>();
            Events ev;
            CancelToken cancel;
            // over tells the closer that the open has returned; forced records that it had to give
            // up waiting. Both are atomic because two threads use them.
            std::atomic<bool> over = false;
            std::atomic<bool> forced = false;
            std::thread closer([&, delay] {
                std::this_thread::sleep_for(delay);
                cancel.cancel();
                // 1000 waits of 10 ms make the 10 seconds; the loop ends early once the open has
                // returned.
                for (int i = 0; i < 1000 && !over; ++i) std::this_thread::sleep_for(10ms);
                if (!over) forced = true;
                silent.close();
            });
            EXPECT_EQ(failure(client->open_ftp(ftp_context("127.0.0.1", silent.port(), 1), ev.callback(), cancel)),
                      "cancelled");
            // Set before the join. Otherwise the closer would wait its full 10 seconds and set
            // forced even though the cancel worked.
            over = true;
            closer.join();
            // Read after the join, when the closer can no longer change it. It separates a cancel
            // that worked from an open that ended only because the listener was closed.
            EXPECT_FALSE(forced) << "the cancel did not end the connect";
        }
    }
}

}  // namespace
}  // namespace velmora::test
