/*
 * Speaks the client side of SFTP over an SSH channel, with many requests in flight at once. A
 * Session method encodes its payload and hands it to Core, which gives it an id, files a one-reply
 * slot under that id and writes the packet. A reader coroutine, started before INIT is sent, cuts
 * the byte stream into packets and puts each reply into the slot with its id; the method then
 * checks the type and decodes the body. Core is shared by the Session and the reader, and its
 * mutex guards the request table and the closing state. Once shut, a session can't be reopened.
 */
#include "remote/sftp/sftp_session.hpp"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;

namespace velmora::sftp {
namespace {

// Packet types of SFTP version 3. Of those listed, 2 and 101 to 105 come from the server; the
// others, kExtended among them, are requests.
enum : std::uint8_t {
    kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kSetstat = 9,
    kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15, kRealpath = 16, kStat = 17,
    kRename = 18, kReadlink = 19, kSymlink = 20, kExtended = 200,
    kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
};

// Bits of the flags word that opens an attribute block; they tell which fields follow.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPerm = 0x4, kAttrTime = 0x8,
                        kAttrExtended = 0x80000000u;
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
// Replies larger than this are refused as a broken stream.
constexpr std::uint32_t kMaxPacket = 4u << 20;

// Integers go out with the high byte first, whatever the host's order: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, std::uint32_t(v >> 32));
    put_u32(out, std::uint32_t(v));
}
void put_str(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}
// The fields must follow in this order and match the flags exactly, since the server finds them by
// the flags alone. The owner ids and the two times travel as pairs, so a uid without a gid, or one
// time without the other, is left out. An empty Attrs is a single zero word.
void put_attrs(std::string& out, const Attrs& a) {
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                          (a.permissions ? kAttrPerm : 0) | (a.atime && a.mtime ? kAttrTime : 0);
    put_u32(out, flags);
    if (a.size) put_u64(out, *a.size);
    if (a.uid && a.gid) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (a.permissions) put_u32(out, *a.permissions);
    if (a.atime && a.mtime) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

// Reads fields one after another from a packet, throwing when the bytes run out. It holds a view
// and not a copy, so the text given to it must outlive it; callers keep the reply body in a named
// string for that reason.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(s_[at_++]);
    }
    std::uint32_t u32() {
        need(4);
        auto p = reinterpret_cast<const unsigned char*>(s_.data() + at_);
        at_ += 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    std::uint64_t u64() {
        // The high half is read in its own statement because the order of two u32 calls within one
        // expression would not be fixed.
        std::uint64_t hi = u32();
        return hi << 32 | u32();
    }
    std::string str() {
        auto n = u32();
        need(n);
        std::string out(s_.substr(at_, n));
        at_ += n;
        return out;
    }
    Attrs attrs() {
        Attrs a;
        auto flags = u32();
        if (flags & kAttrSize) a.size = u64();
        if (flags & kAttrUidGid) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & kAttrPerm) a.permissions = u32();
        if (flags & kAttrTime) {
            a.atime = u32();
            a.mtime = u32();
        }
        // The extension pairs are of no use here but must be read past, or the next entry of a
        // directory page would be decoded from the wrong place.
        if (flags & kAttrExtended) {
            auto n = u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                str();
                str();
            }
        }
        return a;
    }

    bool at_end() const { return at_ == s_.size(); }

private:
    // at_ never passes the end, so the subtraction can't wrap, while at_ + n could for a huge
    // length sent by the server.
    void need(std::size_t n) const {
        if (s_.size() - at_ < n) throw Error("sftp: malformed reply");
    }
    std::string_view s_;
    std::size_t at_ = 0;
};

struct Reply {
    std::uint8_t type = 0;
    std::string body;  // after the request id
};
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

// Fallback texts for a failure whose reply carries no message.
const char* status_text(std::uint32_t code) {
    switch (code) {
        case 1: return "End of file";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 5: return "Bad message";
        case 6: return "No connection";
        case 7: return "Connection lost";
        case 8: return "Operation unsupported";
        default: return "Unknown error";
    }
}

}  // namespace

// The state behind a Session. The reader coroutine holds it by shared pointer too, so it can
// outlive the Session. The mutex guards next_id, pending, closed, close_reason and version; no
// coroutine waits while holding it.
struct Session::Core {
    std::shared_ptr<SshChannel> channel;
    std::mutex mutex;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, std::shared_ptr<Slot>> pending;
    bool closed = false;
    std::string close_reason;
    std::shared_ptr<Slot> version;  // the answer to INIT
    bool posix_rename = false;      // announced in VERSION

    // Fails every waiting request; later requests fail at once.
    void shut(std::string reason) {
        std::map<std::uint32_t, std::shared_ptr<Slot>> waiting;
        std::shared_ptr<Slot> v;
        {
            // The first caller's reason is the one kept. The slots are moved out under the lock
            // and failed after it is released, so a woken request can take the mutex again.
            std::lock_guard g(mutex);
            if (closed) return;
            closed = true;
            close_reason = std::move(reason);
            waiting.swap(pending);
            v = std::move(version);
        }
        for (auto& [id, slot] : waiting) channel_put(*slot, boost::system::error_code(asio::error::operation_aborted), Reply{});
        if (v) channel_put(*v, boost::system::error_code(asio::error::operation_aborted), Reply{});
    }

    std::string reason() {
        std::lock_guard g(mutex);
        return close_reason;
    }

    // Takes one packet without its length prefix. The bytes are copied into the reply, since the
    // view points into the reader's buffer, which changes later.
    void dispatch(std::string_view packet) {
        Cursor c(packet);
        auto type = c.u8();
        // VERSION carries no request id, so it has a slot of its own and its body starts after the
        // type byte. The slot is moved out, so a second VERSION finds none and is dropped.
        if (type == kVersion) {
            std::shared_ptr<Slot> v;
            {
                std::lock_guard g(mutex);
                v = std::move(version);
            }
            if (v) channel_put(*v, boost::system::error_code{}, Reply{type, std::string(packet.substr(1))});
            return;
        }
        auto id = c.u32();
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard g(mutex);
            auto it = pending.find(id);
            // A reply to an id that nobody waits for is ignored.
            if (it == pending.end()) return;
            slot = std::move(it->second);
            pending.erase(it);
        }
        // Five bytes are skipped: one of type, four of id.
        channel_put(*slot, boost::system::error_code{}, Reply{type, std::string(packet.substr(5))});
    }

    // Runs until the channel ends or the stream breaks. `at` marks how much of `buf` is already
    // handled; a packet may be spread over several channel events, and one event may hold several
    // packets.
    static asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
        std::string buf;
        std::size_t at = 0;
        std::string reason = "SSH channel closed";
        try {
            for (;;) {
                auto ev = co_await core->channel->next();
                if (ev.kind == SshChannelEvent::Kind::Closed || ev.kind == SshChannelEvent::Kind::Eof) break;
                if (ev.kind != SshChannelEvent::Kind::Data) continue;
                if (at > 0 && at == buf.size()) {
                    buf.clear();
                    at = 0;
                }
                buf.append(ev.bytes);
                while (buf.size() - at >= 4) {
                    Cursor len(std::string_view(buf).substr(at, 4));
                    auto n = len.u32();
                    // The limit is checked before waiting for the packet, so a wild length can't
                    // make the buffer grow without end. Once the framing is wrong the next packet
                    // can't be found, so the session ends.
                    if (n == 0 || n > kMaxPacket) throw Error("sftp: packet too large");
                    // The packet is incomplete; its length is read again when more data has come.
                    if (buf.size() - at - 4 < n) break;
                    core->dispatch(std::string_view(buf).substr(at + 4, n));
                    // With 30 bytes buffered and a length of 9, 13 are used up and 17 remain for
                    // the next round.
                    at += 4 + n;
                }
                // Erasing moves the rest of the buffer, so it waits until more than 1 MiB has been
                // handled.
                if (at > (1u << 20)) {
                    buf.erase(0, at);
                    at = 0;
                }
            }
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // Waiting requests are failed first, so they don't depend on how long closing the channel
        // takes.
        core->shut(reason);
        auto op = core->channel->close();
        try {
            co_await std::move(op);
        } catch (const std::exception&) {
        }
    }

    Error closed_error() { return Error(reason().empty() ? "SSH channel closed" : reason()); }

    // Sends one request and waits for its reply.
    asio::awaitable<Reply> call(std::uint8_t type, std::string payload) {
        auto slot = co_await send(type, std::move(payload));
        co_return co_await receive(slot);
    }

    // The one error a slot is given comes from shut, so a failed wait is reported with the reason
    // the session closed.
    asio::awaitable<Reply> receive(std::shared_ptr<Slot> slot) {
        boost::system::error_code ec;
        Reply r = co_await slot->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw closed_error();
        co_return r;
    }

    // Returns once the packet is written, without waiting for the reply; call and the tickets of
    // the pipelined methods are built on this.
    asio::awaitable<std::shared_ptr<Slot>> send(std::uint8_t type, std::string payload) {
        // Room for one reply lets the reader deliver before the request has begun to wait.
        auto slot = std::make_shared<Slot>(runtime::io().get_executor(), 1);
        std::string packet;
        packet.reserve(payload.size() + 9);
        {
            std::lock_guard g(mutex);
            if (closed) throw Error(close_reason);
            std::uint32_t id = next_id++;
            // Filed before the write, since the answer could otherwise arrive while its id is
            // still unknown and be dropped.
            pending.emplace(id, slot);
            // The length counts the type, the id and the payload but not itself. The payload for
            // "/tmp" is 8 bytes, so the length is 13 and the packet 17 bytes long.
            put_u32(packet, static_cast<std::uint32_t>(payload.size() + 5));
            packet.push_back(static_cast<char>(type));
            put_u32(packet, id);
        }
        packet.append(payload);
        try {
            co_await channel->write(std::move(packet));
        } catch (const std::exception& e) {
            // A failed write ends the session for the other requests as well, not just for this
            // one.
            shut(e.what());
            throw;
        }
        co_return slot;
    }
};

namespace {

[[noreturn]] void throw_status(std::string_view body) {
    Cursor c(body);
    auto code = c.u32();
    std::string message;
    // A missing or cut-off message is tolerated, because the code alone is enough to report the
    // failure.
    try {
        message = c.str();
    } catch (const std::exception&) {
    }
    if (message.empty()) message = status_text(code);
    // The code travels with the error, so a caller such as exists can tell one failure from
    // another without reading the message.
    throw Error::carrying(message, StatusError{code});
}

// For requests answered by a bare status, where code 0 is success.
void expect_ok(const Reply& r) {
    if (r.type != kStatus) throw Error("sftp: unexpected reply " + std::to_string(r.type));
    Cursor c(r.body);
    if (c.u32() != 0) throw_status(r.body);
}

// For requests answered with data. A status in its place is thrown as a failure, whatever its
// code, so callers that expect end of file must test for it beforehand.
std::string expect(const Reply& r, std::uint8_t type) {
    if (r.type == kStatus) throw_status(r.body);
    if (r.type != type) throw Error("sftp: unexpected reply " + std::to_string(r.type));
    return r.body;
}

// Encodes one length-prefixed string. Handles and the extension name are sent in the same form, so
// it serves for them too.
std::string path_payload(std::string_view path) {
    std::string p;
    put_str(p, path);
    return p;
}

}  // namespace

asio::awaitable<std::shared_ptr<Session>> Session::start(std::shared_ptr<SshChannel> channel) {
    auto core = std::make_shared<Core>();
    core->channel = std::move(channel);
    core->version = std::make_shared<Slot>(runtime::io().get_executor(), 1);
    // A second reference is needed, as dispatch and shut move the pointer out of the core.
    auto version = core->version;
    // Started before INIT is written, so the reader is there to take the answer.
    asio::co_spawn(runtime::io(), Core::read_loop(core), asio::detached);
    std::string init;
    // 5 is one type byte and four of version number; INIT has no request id.
    put_u32(init, 5);
    init.push_back(static_cast<char>(kInit));
    put_u32(init, 3);
    co_await core->channel->write(std::move(init));
    boost::system::error_code ec;
    Reply r = co_await version->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw core->closed_error();
    Cursor c(r.body);
    // A server may offer a higher version than the one asked for; only lower ones are refused.
    if (auto v = c.u32(); v < 3) {
        core->shut("sftp: unsupported version");
        throw Error("sftp: server speaks version " + std::to_string(v));
    }
    // The extension pairs follow; a malformed tail only ends the list.
    try {
        while (!c.at_end()) {
            auto name = c.str();
            c.str();
            if (name == kPosixRename) core->posix_rename = true;
        }
    } catch (const Error&) {
    }
    co_return std::shared_ptr<Session>(new Session(core));
}

// A destructor can't wait, so the closing runs as its own task, which keeps the core alive through
// its copy of the pointer.
Session::~Session() {
    if (!core_->closed) {
        auto core = core_;
        asio::co_spawn(runtime::io(), [core]() -> asio::awaitable<void> {
            core->shut("sftp session closed");
            co_await core->channel->close();
        }, asio::detached);
    }
}

bool Session::is_closed() const {
    std::lock_guard g(core_->mutex);
    return core_->closed;
}

asio::awaitable<void> Session::close() {
    // Shutting first fails the waiting requests and refuses new ones before the channel goes away.
    core_->shut("sftp session closed");
    co_await core_->channel->close();
}

asio::awaitable<std::string> Session::open(std::string path, std::uint32_t flags) {
    std::string p = path_payload(path);
    put_u32(p, flags);
    // A zero flags word: no attributes are sent, so the server picks the permissions of a new
    // file.
    put_u32(p, 0);
    auto r = co_await core_->call(kOpen, std::move(p));
    const std::string body = expect(r, kHandle);
    Cursor c(body);
    co_return c.str();
}

asio::awaitable<void> Session::close_handle(std::string handle) {
    expect_ok(co_await core_->call(kClose, path_payload(handle)));
}

asio::awaitable<std::string> Session::read(std::string handle, std::uint64_t offset, std::uint32_t length) {
    std::string p = path_payload(handle);
    put_u64(p, offset);
    put_u32(p, length);
    auto r = co_await core_->call(kRead, std::move(p));
    // End of file arrives as a status and is turned into an empty string; other codes are thrown.
    if (r.type == kStatus) {
        Cursor c(r.body);
        if (c.u32() == kStatusEof) co_return std::string();
        throw_status(r.body);
    }
    const std::string body = expect(r, kData);
    Cursor c(body);
    co_return c.str();
}

// The offset and length are stored in the ticket for the caller, who may have several reads open
// and must know where each block belongs.
asio::awaitable<Session::Ticket> Session::send_read(const std::string& handle, std::uint64_t offset,
                                                   std::uint32_t length) {
    std::string p = path_payload(handle);
    put_u64(p, offset);
    put_u32(p, length);
    auto slot = co_await core_->send(kRead, std::move(p));
    co_return Ticket{slot, offset, length};
}

// A slot gets a single reply, so a ticket can be finished once. Tickets may be finished in another
// order than they were sent, since replies are matched by id.
asio::awaitable<std::string> Session::finish_read(Ticket ticket) {
    auto r = co_await core_->receive(std::static_pointer_cast<Slot>(ticket.slot));
    if (r.type == kStatus) {
        Cursor c(r.body);
        if (c.u32() == kStatusEof) co_return std::string();
        throw_status(r.body);
    }
    const std::string body = expect(r, kData);
    Cursor c(body);
    co_return c.str();
}

asio::awaitable<Session::Ticket> Session::send_write(const std::string& handle, std::uint64_t offset,
                                                    std::string_view data) {
    std::string p;
    // 16 is the two length prefixes of four bytes and the eight-byte offset.
    p.reserve(handle.size() + data.size() + 16);
    put_str(p, handle);
    put_u64(p, offset);
    put_str(p, data);
    // From here the payload is a copy, so the caller's handle and data are no longer needed while
    // the reply is outstanding.
    auto slot = co_await core_->send(kWrite, std::move(p));
    co_return Ticket{slot, offset, static_cast<std::uint32_t>(data.size())};
}

asio::awaitable<void> Session::finish_write(Ticket ticket) {
    expect_ok(co_await core_->receive(std::static_pointer_cast<Slot>(ticket.slot)));
}

asio::awaitable<void> Session::write(std::string handle, std::uint64_t offset, std::string data) {
    std::string p;
    p.reserve(handle.size() + data.size() + 16);
    put_str(p, handle);
    put_u64(p, offset);
    put_str(p, data);
    expect_ok(co_await core_->call(kWrite, std::move(p)));
}

// Follows symbolic links, so it describes the target; lstat describes the link itself.
asio::awaitable<Attrs> Session::stat(std::string path) {
    auto r = co_await core_->call(kStat, path_payload(path));
    const std::string body = expect(r, kAttrs);
    Cursor c(body);
    co_return c.attrs();
}

asio::awaitable<Attrs> Session::lstat(std::string path) {
    auto r = co_await core_->call(kLstat, path_payload(path));
    const std::string body = expect(r, kAttrs);
    Cursor c(body);
    co_return c.attrs();
}

asio::awaitable<void> Session::setstat(std::string path, Attrs attrs) {
    std::string p = path_payload(path);
    // Fields left unset in `attrs` are not sent, so the server is not asked to change them.
    put_attrs(p, attrs);
    expect_ok(co_await core_->call(kSetstat, std::move(p)));
}

// Asks for page after page until the server reports the end. If a page fails, the entries gathered
// so far are dropped and the failure is thrown.
asio::awaitable<std::vector<Name>> Session::read_dir(std::string path) {
    auto r = co_await core_->call(kOpendir, path_payload(path));
    // The temporary string lives to the end of this statement and str() returns a copy, so no view
    // is left dangling.
    std::string handle = Cursor(expect(r, kHandle)).str();
    std::vector<Name> out;
    // co_await is not allowed inside a catch block, so the failure is stored, the handle closed on
    // both paths, and the failure thrown again afterwards.
    std::exception_ptr failure;
    try {
        for (;;) {
            auto page = co_await core_->call(kReaddir, path_payload(handle));
            if (page.type == kStatus && Cursor(page.body).u32() == kStatusEof) break;
            const std::string body = expect(page, kName);
            Cursor c(body);
            auto n = c.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                Name name;
                name.filename = c.str();
                name.longname = c.str();
                name.attrs = c.attrs();
                // Tested after the attributes are read, so that the cursor already stands at the
                // next entry.
                if (name.filename == "." || name.filename == "..") continue;
                out.push_back(std::move(name));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // An error on closing is ignored; it would otherwise hide the first failure or throw away
        // a complete listing.
        co_await close_handle(handle);
    } catch (const std::exception&) {
    }
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

asio::awaitable<void> Session::remove(std::string path) {
    expect_ok(co_await core_->call(kRemove, path_payload(path)));
}

asio::awaitable<void> Session::mkdir(std::string path) {
    std::string p = path_payload(path);
    // A zero flags word, as in open: the server chooses the directory's permissions.
    put_u32(p, 0);
    expect_ok(co_await core_->call(kMkdir, std::move(p)));
}

asio::awaitable<void> Session::rmdir(std::string path) {
    expect_ok(co_await core_->call(kRmdir, path_payload(path)));
}

asio::awaitable<std::string> Session::realpath(std::string path) {
    auto r = co_await core_->call(kRealpath, path_payload(path));
    const std::string body = expect(r, kName);
    Cursor c(body);
    // The reply is a name list like a directory page. The first name is taken and the rest of the
    // body is left unread.
    if (c.u32() == 0) throw Error("sftp: empty name reply");
    co_return c.str();
}

asio::awaitable<void> Session::rename(std::string from, std::string to) {
    std::string p = path_payload(from);
    put_str(p, to);
    expect_ok(co_await core_->call(kRename, std::move(p)));
}

// Set while start reads the VERSION reply, before the Session exists, and unchanged afterwards, so
// it needs no lock.
bool Session::has_posix_rename() const { return core_->posix_rename; }

// Sent as an extended request, whose payload begins with the extension's name. Nothing is checked
// here, so callers ask has_posix_rename first.
asio::awaitable<void> Session::posix_rename(std::string from, std::string to) {
    std::string p = path_payload(kPosixRename);
    put_str(p, from);
    put_str(p, to);
    expect_ok(co_await core_->call(kExtended, std::move(p)));
}

asio::awaitable<std::string> Session::readlink(std::string path) {
    auto r = co_await core_->call(kReadlink, path_payload(path));
    const std::string body = expect(r, kName);
    Cursor c(body);
    if (c.u32() == 0) throw Error("sftp: empty name reply");
    co_return c.str();
}

asio::awaitable<void> Session::symlink(std::string link_path, std::string target) {
    // OpenSSH's server takes the target first, against the draft's order;
    // every server in use follows it.
    std::string p = path_payload(target);
    put_str(p, link_path);
    expect_ok(co_await core_->call(kSymlink, std::move(p)));
}

// A link whose target is missing counts as absent, because stat follows it. Other failures, such
// as a denied permission, are thrown and not taken for absence.
asio::awaitable<bool> Session::exists(std::string path) {
    try {
        co_await stat(std::move(path));
    } catch (const Error& e) {
        if (auto* s = e.find<StatusError>(); s && s->code == kStatusNoSuchFile) co_return false;
        throw;
    }
    co_return true;
}

}  // namespace velmora::sftp
