// The SFTP and local-disk transfer clients on their own: the file data path
// (reads and writes with several requests in flight), the three write modes,
// deletes with progress and cancellation, before open and after close.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "remote/sftp/client_transfer_local.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "ssh_fixture.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace sftp_client_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The same size and seed give the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Client and path are taken by value: the coroutine suspends, and references could outlive the
// caller's temporaries. The loop reads from offset until a read returns 0, which means the end of
// the file.
asio::awaitable<std::string> read_all(std::shared_ptr<const ClientTransfer> c, std::string path, std::uint64_t offset = 0) {
    auto r = co_await c->open_read(path, offset);
    std::string out;
    std::vector<std::uint8_t> buf(100000);  // not a multiple of the block size
    for (;;) {
        auto n = co_await r->read(buf);
        if (n == 0) break;
        // A read may fill only part of the buffer, so just the first n bytes count; the rest is
        // left over from an earlier round.
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    co_return out;
}

// resume and overwrite together pick the write mode: a resume offset writes from there, overwrite
// alone truncates, and neither means the file must not exist yet.
asio::awaitable<void> write_all(std::shared_ptr<const ClientTransfer> c, std::string path, std::string data,
                                std::optional<std::uint64_t> resume, bool overwrite, ProgressCallback progress = nullptr) {
    auto w = co_await c->open_write(path, resume, overwrite, data.size(), progress);
    // A view into the data parameter, which lives in the coroutine's frame for as long as the
    // writes may need it.
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // Uneven pieces, as a copy loop may hand them over.
    for (std::size_t at = 0; at < all.size();) {
        auto piece = all.subspan(at, std::min<std::size_t>(all.size() - at, 70000));
        // The writer may accept less than it was offered, so the position moves by what it took
        // and the remainder is offered again.
        at += co_await w->write(piece);
    }
    // Writes may still be in flight when the loop ends. Shutting down is the last point at which
    // their failure can reach the caller.
    co_await w->shutdown();
}

// Reads the disk without the client under test, so a fault shared by its reader and writer cannot
// hide.
std::string slurp(const fs::path& p) { return sshd_read_file(p); }

class SftpClient : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/velmora-sftp-client-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        // An empty path means that SetUp never got as far as making the folder.
        if (!root.empty()) fs::remove_all(root);
        SshTest::TearDown();
    }
    // Returns a client with its channel already open. The host key and the device are set up first
    // because the open looks the device up by its id.
    std::shared_ptr<ClientTransferSftp> opened(const Sshd& sshd) {
        trust(sshd);
        auto id = device_for(sshd, "lab");
        auto c = std::make_shared<ClientTransferSftp>("sess-1", factory);
        // The open needs somewhere to send its events; these tests do not look at them.
        auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
            [](RespEventSftp) -> asio::awaitable<void> { co_return; });
        run_async(c->open(context(id), events));
        return c;
    }
    // The sshd runs on this machine, so one path names the same file for the SFTP client, the
    // local client and the checks made directly on disk.
    fs::path root;
};

TEST_F(SftpClient, files_written_and_read_back_are_byte_identical_on_both_sides) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_SSHD(sshd);
    auto sftp = opened(sshd);
    auto local = std::make_shared<ClientTransferLocal>();
    // Sizes around the block and window edges.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{5u << 20} + 123}) {
        // The cast to a common base type lets one loop run both clients through the same steps and
        // expectations.
        for (std::shared_ptr<const ClientTransfer> side : {std::shared_ptr<const ClientTransfer>(sftp),
                                                          std::shared_ptr<const ClientTransfer>(local)}) {
            SCOPED_TRACE(std::to_string(size) + (side == sftp ? " sftp" : " local"));
            auto data = random_bytes(size, static_cast<unsigned>(size));
            // The folders "deep/er" do not exist in the first round, so opening for writing has to
            // create the parents.
            auto path = (root / ("deep/er/f" + std::to_string(size))).string();
            run_async(write_all(side, path, data, std::nullopt, true));
            EXPECT_EQ(slurp(path), data);
            EXPECT_EQ(run_async(read_all(side, path)), data);
            // Skips the first ten bytes to check reads that start inside a block; the sizes 0 and
            // 1 have nothing at that offset.
            if (size > 10) EXPECT_EQ(run_async(read_all(side, path, 10)), data.substr(10));
            // The next client has to create the file itself instead of finding one with the right
            // content.
            fs::remove(path);
        }
    }
}

TEST_F(SftpClient, a_local_writer_keeps_what_it_accepted_and_fails_on_a_refused_disk_write) {
    auto local = std::make_shared<ClientTransferLocal>();
    // Like write_all but without the shutdown, so the writer can be dropped with work still
    // pending.
    auto feed = [](AsyncWriter& w, const std::string& data) -> asio::awaitable<void> {
        std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        for (std::size_t at = 0; at < all.size();) {
            at += co_await w.write(all.subspan(at, std::min<std::size_t>(all.size() - at, 70000)));
        }
    };
    // Dropped without shutdown (a failed copy) while a write is on its way to disk.
    auto data = random_bytes((3u << 20) + 777, 5);
    auto path = (root / "dropped.bin").string();
    {
        // The writer is destroyed at the end of this block, with no shutdown before it. The total
        // size is left out, which open_write permits.
        auto w = run_async(local->open_write(path, std::nullopt, true, std::nullopt, nullptr));
        run_async(feed(*w, data));
    }
    // The data may reach the disk after the destructor has returned, so the size is polled instead
    // of checked once.
    EXPECT_TRUE(eventually([&] { return fs::file_size(path) == data.size(); }));
    // Compared as a plain bool, since EXPECT_EQ would print three megabytes of random bytes on a
    // mismatch.
    EXPECT_TRUE(slurp(path) == data) << "the dropped writer's file differs";
    // A disk that refuses the data fails the copy by its end at the latest.
    try {
        // On Linux this device accepts an open and fails each write with "no space left", so the
        // error arises in the writing and not in the opening.
        run_async(write_all(local, "/dev/full", data, std::nullopt, true));
        ADD_FAILURE() << "a write to a full disk succeeded";
    } catch (const std::exception& e) {
        // The system's text must arrive bare, without the operation and path that the open errors
        // carry.
        EXPECT_EQ(std::string(e.what()), std::strerror(ENOSPC));
    }
}

TEST_F(SftpClient, write_modes_resume_overwrite_and_exclusive) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_SSHD(sshd);
    auto sftp = opened(sshd);
    auto local = std::make_shared<ClientTransferLocal>();
    for (std::shared_ptr<const ClientTransfer> side : {std::shared_ptr<const ClientTransfer>(sftp),
                                                      std::shared_ptr<const ClientTransfer>(local)}) {
        const bool is_sftp = side == sftp;
        SCOPED_TRACE(is_sftp ? "sftp" : "local");
        auto path = (root / "f.txt").string();
        std::ofstream(path) << "0123456789";
        // Exclusive: the existing file makes it fail and stays as it was.
        try {
            // No resume offset and no overwrite select the exclusive mode.
            run_async(write_all(side, path, "xx", std::nullopt, false));
            ADD_FAILURE() << "exclusive write succeeded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), (is_sftp ? "sftp open_write: " : "open_write exclusive: ") + path);
        }
        EXPECT_EQ(slurp(path), "0123456789");
        // Resume at 0 keeps what lies beyond; resume at n writes from n, progress counting from n.
        run_async(write_all(side, path, "ab", std::uint64_t{0}, false));
        EXPECT_EQ(slurp(path), "ab23456789");
        // Held by shared pointers because a report may still arrive after the write has returned;
        // the check below polls for the same reason.
        auto reports = std::make_shared<std::vector<RespSftpTfProgress>>();
        auto progress = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
            [reports](RespSftpTfProgress p) -> asio::awaitable<void> {
                reports->push_back(p);
                co_return;
            });
        // Writing starts at byte 4, so "ab23" stays and the remaining six bytes are covered by the
        // z's, which run on to a length of 300004.
        run_async(write_all(side, path, std::string(300000, 'z'), std::uint64_t{4}, false, progress));
        EXPECT_EQ(slurp(path), "ab23" + std::string(300000, 'z'));
        EXPECT_TRUE(eventually([&] { return !reports->empty(); }));
        // Counts start at the resume offset: the first report comes after at least 262144 written
        // bytes, so it shows 262148 or more. A count that began at 0 could report less.
        if (!reports->empty()) EXPECT_GE(reports->front().transfer_done, 4u + 262144u);
        // Overwrite truncates.
        run_async(write_all(side, path, "new", std::nullopt, true));
        // Three bytes replace 300004, so a missing truncation would leave a long tail of z's.
        EXPECT_EQ(slurp(path), "new");
        fs::remove(path);
    }
}

TEST_F(SftpClient, deletes_report_progress_and_stop_when_cancelled) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_SSHD(sshd);
    auto sftp = opened(sshd);
    auto local = std::make_shared<ClientTransferLocal>();
    for (std::shared_ptr<const ClientTransfer> side : {std::shared_ptr<const ClientTransfer>(sftp),
                                                      std::shared_ptr<const ClientTransfer>(local)}) {
        const bool is_sftp = side == sftp;
        SCOPED_TRACE(is_sftp ? "sftp" : "local");
        fs::create_directories(root / "d");
        std::ofstream(root / "d/a") << "a";
        // A link to a directory that is still there when the link's turn comes: the deletion must
        // take the link itself and not go through it.
        fs::create_directory_symlink(root / "d", root / "ln");
        // Children stand before their parent. The client works through the plan in this order and
        // does not empty a directory by itself.
        std::vector<PlannedDelete> plan{{(root / "d/a").string(), FileKind::File},
                                        {(root / "ln").string(), FileKind::Symlink},
                                        {(root / "d").string(), FileKind::Directory}};
        auto seen = std::make_shared<std::vector<RespSftpDeleteProgress>>();
        auto progress = std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
            [seen](RespSftpDeleteProgress p) -> asio::awaitable<void> {
                seen->push_back(p);
                co_return;
            });
        run_async(side->remove(plan, std::nullopt, progress));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "d")));
        // symlink_status looks at the link itself. A plain exists would follow it to the deleted
        // folder and report it gone even if the link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "ln")));
        ASSERT_EQ(seen->size(), 3u);
        EXPECT_EQ((*seen)[0].files_done, 1u);
        // One of three items done is 33.33 percent.
        EXPECT_NEAR((*seen)[0].percent, 33.33, 0.01);
        EXPECT_FALSE((*seen)[1].finish);
        // Only the last report is marked as finished, and it must be exactly 100, with no rounding
        // left over from thirds.
        EXPECT_TRUE((*seen)[2].finish);
        EXPECT_EQ((*seen)[2].percent, 100.0f);
        EXPECT_EQ((*seen)[2].file, (root / "d").string());

        // Cancelled after the first report: exactly one item goes.
        fs::create_directories(root / "e");
        for (auto n : {"1", "2", "3"}) std::ofstream(root / "e" / n) << n;
        auto cancel = CancelSession::create();
        // The cancel comes from inside the first report, so the client has to look at the signal
        // between items and not just before starting.
        auto stop = std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
            [cancel](RespSftpDeleteProgress) -> asio::awaitable<void> {
                cancel->cancel();
                co_return;
            });
        std::vector<PlannedDelete> three{{(root / "e/1").string(), FileKind::File},
                                         {(root / "e/2").string(), FileKind::File},
                                         {(root / "e/3").string(), FileKind::File}};
        try {
            run_async(side->remove(three, cancel->notify(), stop));
            ADD_FAILURE() << "not cancelled";
        } catch (const std::exception& e) {
            // Callers tell a cancel from a failure with is_cancelled, so both the kind of the
            // exception and its text are checked.
            EXPECT_TRUE(is_cancelled(e));
            EXPECT_EQ(std::string(e.what()), "cancelled");
        }
        EXPECT_FALSE(fs::exists(root / "e/1"));
        EXPECT_TRUE(fs::exists(root / "e/2"));
        // A non-empty directory is refused and stays.
        try {
            // Files 2 and 3 are still in the folder after the cancelled run, so removing it must
            // fail. This also runs the deletion without a progress callback.
            run_async(side->remove({{(root / "e").string(), FileKind::Directory}}, std::nullopt, nullptr));
            ADD_FAILURE() << "non-empty directory removed";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), (is_sftp ? "sftp delete dir: " : "delete dir: ") + (root / "e").string());
        }
        EXPECT_TRUE(fs::exists(root / "e/2"));
        // An empty plan calls nobody.
        seen->clear();
        run_async(side->remove({}, std::nullopt, progress));
        EXPECT_TRUE(seen->empty());
        // The second client builds the same tree again and must start without these leftovers.
        fs::remove_all(root / "e");
    }
}

TEST_F(SftpClient, a_client_refuses_work_before_open_and_after_close) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_SSHD(sshd);
    auto fresh = std::make_shared<ClientTransferSftp>("sess-2", factory);
    EXPECT_EQ(error_text([&] { run_async(fresh->home_dir()); }), "sftp not opened");
    // Closing a client that was never opened does nothing and must not throw.
    run_async(fresh->close());
    // Pure path work, so it succeeds without a connection.
    EXPECT_EQ(fresh->parent_path("/a/b"), "/a");
    auto c = opened(sshd);
    // Just the opened client holds a channel; the unopened one took none from the factory.
    EXPECT_EQ(factory->counts().channels, 1u);
    EXPECT_TRUE(run_async(c->exists(root.string())));
    EXPECT_FALSE(run_async(c->exists((root / "nope").string())));
    // create_dir_all of a relative path works under the root... here inside our folder.
    run_async(c->create((root / "x/y").string(), FileKind::Directory, std::nullopt));
    EXPECT_TRUE(fs::is_directory(root / "x/y"));
    auto cancel = CancelSession::create();
    // Cancelled before the call, so the listing has to check the signal even though nothing
    // changes while it runs.
    cancel->cancel();
    EXPECT_EQ(error_text([&] { run_async(c->list_dir_for_transfer_plan(root.string(), cancel->notify())); }),
              "cancelled");
    auto plan = run_async(c->list_dir_for_transfer_plan(root.string(), std::nullopt));
    // Only "x" is listed: the call looks at one level, and a recursive listing would have added
    // "x/y".
    ASSERT_EQ(plan.size(), 1u);
    // Time and owner are left out of a listing for a transfer plan, while the permissions are
    // filled in.
    EXPECT_FALSE(plan[0].mtime);
    EXPECT_FALSE(plan[0].uid);
    EXPECT_TRUE(plan[0].permissions);
    run_async(c->close());
    // The second close must find nothing to release; the count below would show a channel given
    // back twice or kept.
    run_async(c->close());
    EXPECT_EQ(factory->counts().channels, 0u);
    EXPECT_EQ(error_text([&] { run_async(c->list_dir("/")); }), "sftp not opened");
}

}  // namespace
}  // namespace velmora::test
