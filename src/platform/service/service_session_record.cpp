#include "platform/service/service_session_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "base/dao/sharded_map.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/format.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/shell_session_hub.hpp"

namespace velmora {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The asciicast v2 header; its keys are written in this (alphabetical) order.
struct RecordCastHeader {
    std::int32_t height = 0;
    std::int64_t timestamp = 0;
    std::string title;
    std::int32_t version = 2;
    std::int32_t width = 0;
};
VELMORA_JSON(RecordCastHeader, (height, timestamp, title, version, width))

namespace {

std::string debug_path(const fs::path& p) { return json::format::debug_quoted(p.string()); }

// Writes the whole buffer; a write that takes nothing is an error.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::strerror(errno));
        if (n == 0) throw Error("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Length of the UTF-8 sequence that the end of `bytes` cuts short: 0 when
// the bytes end on a character boundary or with bytes no character starts with.
std::size_t cut_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const auto start = bytes.size() - back;
        const auto b = static_cast<unsigned char>(bytes[start]);
        if ((b & 0xC0) == 0x80) continue;
        if (b < 0xC2 || b > 0xF4) return 0;
        const auto step = utf8_util::decode_at(bytes, start);
        return !step.valid && start + step.len == bytes.size() ? back : 0;
    }
    return 0;
}

// A recording's file read back: where its last whole line ends, the time of
// its last frame and whether input was typed.
struct CastScan {
    off_t whole = 0;
    off_t size = 0;
    double last_at = 0;
    bool input_marked = false;
};

// One event line's start, "[<time>,\"<kind>\",": its time and kind taken.
void scan_line(std::string_view head, CastScan& out) {
    if (head.empty() || head[0] != '[') return;
    const auto comma = head.find(',');
    if (comma == std::string_view::npos || head.size() < comma + 4) return;
    double at = 0;
    auto [end, ec] = std::from_chars(head.data() + 1, head.data() + comma, at);
    if (ec != std::errc() || end != head.data() + comma || !std::isfinite(at) || at < 0) return;
    if (head[comma + 1] != '"' || head[comma + 3] != '"') return;
    out.last_at = std::max(out.last_at, at);
    if (head[comma + 2] == 'm') out.input_marked = true;
}

// Reads the file through once; a line cut short by the abrupt end is cut
// off, so the file plays. Nothing when there is no file. Throws Error.
std::optional<CastScan> scan_cast(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) throw Error("open record file " + debug_path(path) + ": " + std::strerror(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    constexpr std::size_t kHead = 64;  // enough of a line for its time and kind
    CastScan out;
    std::string head;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("read record file " + debug_path(path) + ": " + std::strerror(errno));
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const auto piece = chunk.substr(0, nl);
            if (head.size() < kHead) head.append(piece.substr(0, kHead - head.size()));
            if (nl == std::string_view::npos) {
                out.size += static_cast<off_t>(chunk.size());
                break;
            }
            out.size += static_cast<off_t>(nl + 1);
            out.whole = out.size;
            scan_line(head, out);
            head.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (out.whole < out.size && ::ftruncate(fd, out.whole) == 0) out.size = out.whole;
    return out;
}

}  // namespace

// Output waiting for the recording's writer beyond this holds the terminal
// back, so a slow disk costs time, not memory.
constexpr std::size_t kRecordBacklog = 16u << 20;
// Events up to this are written by whoever records them, when nothing waits.
constexpr std::size_t kRecordAtOnce = 4096;

struct SessionRecordService::ActiveRecording {
    std::string record_id;
    std::chrono::steady_clock::time_point started;
    std::mutex file_mutex;
    int fd = -1;
    // Output events are cut wherever the terminal's reads end: the start of a
    // character cut at the end of one waits here for the rest of it.
    std::string tail;
    std::atomic<bool> input_marked{false};
    // The bytes of whole lines in the file. A write that fails (a full disk)
    // ends the recording: the file is cut back to its last whole line, and
    // later events are dropped while the terminal goes on.
    off_t written = 0;
    std::atomic<bool> failed{false};
    std::atomic<bool> ending{false};
    // Fired once the file and row are made, or failed: a stop meanwhile waits
    // for them, and events before it are not recorded.
    CancelToken made;
    std::atomic<bool> live{false};

    // Events wait here, with the time they came, for the writer: escaping
    // and writing them is off the terminal's path.
    struct Pending {
        double at;
        const char* kind;
        std::string bytes;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::vector<Pending> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;

    ~ActiveRecording() {
        if (fd >= 0) ::close(fd);
    }
};

struct SessionRecordService::Active {
    dao::ShardedMap<std::shared_ptr<ActiveRecording>> map;
};

SessionRecordService::SessionRecordService(std::shared_ptr<AppConfig> config, std::shared_ptr<SessionRecordDao> dao)
    : config_(std::move(config)), dao_(std::move(dao)), active_(std::make_shared<Active>()) {}

SessionRecordService::~SessionRecordService() = default;

asio::awaitable<void> SessionRecordService::start() {
    for (auto& found : co_await dao_->find_all()) {
        Model row = found.get();
        if (row.ended_at != 0) continue;
        auto op = repair(row);
        if (auto failure = co_await failure_of(std::move(op))) {
            spdlog::warn("[record] 会话录像修复失败 id={} error={}", row.id, *failure);
        }
    }
}

asio::awaitable<void> SessionRecordService::repair(Model row) {
    auto path = record_path(row);
    auto scan = co_await runtime::blocking([&] { return scan_cast(path); });
    // As a stop would: a recording nobody typed into is not kept.
    if (!scan || !scan->input_marked) {
        std::error_code ec;
        if (scan && !fs::remove(path, ec) && ec) throw Error("remove idle record file " + debug_path(path));
        co_await dao_->delete_by_id(row.id);
        spdlog::info("[record] 未结束的空会话录像已删除 id={}", row.id);
        co_return;
    }
    row.ended_at = row.started_at + static_cast<std::int64_t>(std::llround(scan->last_at * 1000));
    row.size_bytes = static_cast<std::int64_t>(scan->size);
    co_await dao_->update(row);
    spdlog::info("[record] 未结束的会话录像已补全 id={} size={}", row.id, row.size_bytes);
}

asio::awaitable<void> SessionRecordService::on_exit() {
    std::vector<std::string> open;
    active_->map.for_each([&](const std::string& id, const auto&) { open.push_back(id); });
    for (auto& id : open) co_await stop(id);
}

fs::path SessionRecordService::record_dir() const {
    auto dir = config_->data_dir() / "recordings";
    try {
        data_dir::create_private(dir);
    } catch (const std::exception& e) {
        throw Error("create record dir " + debug_path(dir), e);
    }
    return dir;
}

fs::path SessionRecordService::record_path(const Model& row) const {
    const auto& name = row.file_name;
    // A name from the table is never trusted to stay inside the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw Error("invalid record file name: " + json::format::debug_quoted(name));
    }
    return record_dir() / name;
}

namespace {

// Fires its token when the task holding it is gone, run or not.
struct FiresWhenDropped {
    explicit FiresWhenDropped(CancelToken t) : token(std::move(t)) {}
    FiresWhenDropped(const FiresWhenDropped&) = delete;
    FiresWhenDropped& operator=(const FiresWhenDropped&) = delete;
    ~FiresWhenDropped() { token.cancel(); }
    CancelToken token;
};

asio::awaitable<void> holding(asio::awaitable<void> op, std::shared_ptr<FiresWhenDropped>) { co_await std::move(op); }

// Runs `op` to its end on a task of its own; the caller waits for it, but
// a caller given up does not give it up.
asio::awaitable<void> to_the_end(asio::awaitable<void> op) {
    CancelToken done;
    auto fires = std::make_shared<FiresWhenDropped>(done);
    asio::co_spawn(runtime::io(), holding(std::move(op), std::move(fires)), asio::detached);
    co_await done.wait();
}

}  // namespace

asio::awaitable<void> SessionRecordService::start(std::string session_id, std::string protocol,
                                                  std::string device_name, std::uint16_t cols, std::uint16_t rows) {
    // The session's place is taken before anything is awaited: a stop or a
    // start of it that comes while the file and row are made ends this one.
    auto rec = std::make_shared<ActiveRecording>();
    auto old = active_->map.put(session_id, rec);
    auto beginning = [](std::shared_ptr<SessionRecordService> self, std::string id, std::shared_ptr<ActiveRecording> rec,
                        std::shared_ptr<ActiveRecording> old, std::string protocol, std::string device_name,
                        std::uint16_t cols, std::uint16_t rows) -> asio::awaitable<void> {
        co_await self->begin(std::move(id), std::move(rec), std::move(old), std::move(protocol),
                             std::move(device_name), cols, rows);
    };
    // Every value named before the await: this compiler destroys a temporary
    // of an awaited full-expression twice.
    std::shared_ptr<ActiveRecording> replaced;
    if (old) replaced = std::move(*old);
    auto op = beginning(shared_from_this(), std::move(session_id), std::move(rec), std::move(replaced),
                        std::move(protocol), std::move(device_name), cols, rows);
    co_await to_the_end(std::move(op));
}

asio::awaitable<void> SessionRecordService::begin(std::string session_id, std::shared_ptr<ActiveRecording> rec,
                                                  std::shared_ptr<ActiveRecording> old, std::string protocol,
                                                  std::string device_name, std::uint16_t cols, std::uint16_t rows) {
    // However this start ends, a stop that waits for it goes on.
    struct Made {
        CancelToken token;
        ~Made() { token.cancel(); }
    } made{rec->made};
    if (old) co_await end(session_id, std::move(old));
    auto op = do_start(*rec, protocol, device_name, cols, rows);
    auto failure = co_await failure_of(std::move(op));
    rec->live.store(!failure);
    if (failure) spdlog::warn("[record] 会话录像启动失败 session_id={} error={}", session_id, *failure);
}

asio::awaitable<void> SessionRecordService::do_start(ActiveRecording& rec, const std::string& protocol,
                                                     const std::string& device_name, std::uint16_t cols,
                                                     std::uint16_t rows) {
    Model row{};
    row.id = id_factory::uuid();
    row.device_name = device_name;
    row.protocol = protocol;
    row.file_name = row.id + ".cast";
    row.width = cols;
    row.height = rows;
    row.started_at = time_util::now_millis();
    // Frame times count from the row's start, so that its last frame gives its end.
    const auto started = std::chrono::steady_clock::now();
    row.ended_at = 0;
    row.size_bytes = 0;

    // The file and its header first: a row is only written for a recording
    // that can be played.
    auto path = record_dir() / row.file_name;
    // Recordings hold terminal output: readable by their owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("create record file " + debug_path(path));
    ::fchmod(fd, 0600);
    rec.record_id = row.id;
    rec.fd = fd;

    RecordCastHeader header;
    header.height = rows;
    header.width = cols;
    header.timestamp = time_util::now_millis() / 1000;
    header.title = device_name + " \u00b7 " + protocol;
    auto line = json::to_text(header) + "\n";
    std::optional<Error> failure;
    try {
        write_all(fd, line);
        co_await dao_->insert(row);
    } catch (const std::exception& e) {
        failure.emplace("start record " + debug_path(path), e);
    }
    if (failure) {
        std::error_code ec;
        fs::remove(path, ec);
        throw *failure;
    }
    rec.written = static_cast<off_t>(line.size());
    rec.started = started;
}

namespace {

void append_event_line(std::string& out, double at, const char* kind, std::string_view text) {
    out += '[';
    json::format::append_double(out, at);
    out += ",\"";
    out += kind;
    out += "\",";
    json::format::append_quoted(out, text);
    out += "]\n";
}

bool write_pending(std::string_view session_id, SessionRecordService::ActiveRecording& rec,
                   std::size_t budget = SIZE_MAX);
void add_event_line(std::string& lines, SessionRecordService::ActiveRecording& rec, double at, const char* kind,
                    std::string_view bytes);
void write_lines(std::string_view session_id, SessionRecordService::ActiveRecording& rec, std::string_view lines);

}  // namespace

void SessionRecordService::write_event(std::string_view session_id, std::shared_ptr<ActiveRecording> rec,
                                       const char* kind, std::string_view text) {
    if (end_failed(session_id, rec)) return;
    auto at = std::chrono::duration<double>(std::chrono::steady_clock::now() - rec->started).count();
    if (place_event(session_id, rec, at, kind, text)) write_placed(session_id, rec, at, kind, text);
}

bool SessionRecordService::end_failed(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec) {
    if (!rec->failed.load()) return false;
    if (rec->ending.exchange(true)) return true;
    boost::asio::co_spawn(
        runtime::io(),
        [](SessionRecordService* self, std::string id, std::shared_ptr<ActiveRecording> rec) -> asio::awaitable<void> {
            // Only this recording: a new one of the same session is left alone.
            auto current = self->active_->map.get(id);
            if (current && *current == rec) co_await self->stop(std::move(id));
        }(this, std::string(session_id), rec),
        boost::asio::detached);
    return true;
}

bool SessionRecordService::place_event(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec,
                                       double at, const char* kind, std::string_view text) {
    {
        std::unique_lock lock(rec->queue_mutex);
        rec->queue_cv.wait(lock, [&] { return rec->queued_bytes < kRecordBacklog; });
        // A typed echo is written at once when nothing waits: handing it to
        // another thread would cost more than writing it.
        if (!rec->writing && text.size() <= kRecordAtOnce) {
            rec->writing = true;
            return true;
        }
        rec->queue.push_back(ActiveRecording::Pending{at, kind, std::string(text)});
        rec->queued_bytes += text.size();
        if (std::exchange(rec->writing, true)) return false;
    }
    runtime::post_blocking([id = std::string(session_id), rec] { write_pending(id, *rec); });
    return false;
}

void SessionRecordService::write_placed(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec,
                                        double at, const char* kind, std::string_view text) {
    {
        std::string line;
        std::lock_guard file(rec->file_mutex);
        add_event_line(line, *rec, at, kind, text);
        write_lines(session_id, *rec, line);
    }
    // What came meanwhile (a typed key's echo racing its mark, say) is
    // written here too while it is small; more goes to the writer.
    if (write_pending(session_id, *rec, kRecordAtOnce)) return;
    runtime::post_blocking([id = std::string(session_id), rec] { write_pending(id, *rec); });
}

namespace {

void add_event_line(std::string& lines, SessionRecordService::ActiveRecording& rec, double at, const char* kind,
                    std::string_view bytes) {
    if (kind[0] != 'o') {
        append_event_line(lines, at, kind, bytes);
        return;
    }
    std::string joined;
    if (!rec.tail.empty()) {
        joined = std::move(rec.tail);
        joined += bytes;
        bytes = joined;
    }
    const auto cut = cut_tail(bytes);
    rec.tail.assign(bytes.substr(bytes.size() - cut));
    if (cut > 0 && cut == bytes.size()) return;
    append_event_line(lines, at, "o", utf8_util::to_lossy(bytes.substr(0, bytes.size() - cut)));
}

void write_lines(std::string_view session_id, SessionRecordService::ActiveRecording& rec, std::string_view lines) {
    if (rec.failed.load()) return;
    try {
        write_all(rec.fd, lines);
        rec.written += static_cast<off_t>(lines.size());
    } catch (const std::exception& e) {
        // Once: the file keeps its whole lines, the row is finished by the next event or the stop.
        rec.failed.store(true);
        (void)!::ftruncate(rec.fd, rec.written);
        spdlog::warn("[record] 会话录像写入失败, 录像已结束 session_id={} error={}", session_id, detailed(e));
    }
}

// Writes what is queued until the queue is empty: one writer at a time, in
// the order the events came. Gives up, still the writer, before it would
// write more than `budget` bytes of events (false).
bool write_pending(std::string_view session_id, SessionRecordService::ActiveRecording& rec, std::size_t budget) {
    std::vector<SessionRecordService::ActiveRecording::Pending> batch;
    std::string lines;
    for (;;) {
        {
            std::lock_guard lock(rec.queue_mutex);
            if (rec.queued_bytes > budget) return false;
            budget -= rec.queued_bytes;
            batch.clear();
            batch.swap(rec.queue);
            rec.queued_bytes = 0;
            if (batch.empty()) rec.writing = false;
        }
        rec.queue_cv.notify_all();
        if (batch.empty()) return true;
        std::lock_guard lock(rec.file_mutex);
        lines.clear();
        for (auto& ev : batch) add_event_line(lines, rec, ev.at, ev.kind, ev.bytes);
        write_lines(session_id, rec, lines);
    }
}

}  // namespace

void SessionRecordService::append(std::string_view session_id, std::string_view bytes) {
    auto rec = active_->map.get(session_id);
    if (!rec || !(*rec)->live.load()) return;
    write_event(session_id, std::move(*rec), "o", bytes);
}

void SessionRecordService::mark_input(std::string_view session_id, std::string_view text) {
    hold_input_mark(session_id, text);
}

SessionRecordService::InputMark SessionRecordService::hold_input_mark(std::string_view session_id,
                                                                      std::string_view text) {
    InputMark mark;
    if (is_terminal_reply(text)) return mark;
    auto rec = active_->map.get(session_id);
    if (!rec || !(*rec)->live.load() || end_failed(session_id, *rec)) return mark;
    (*rec)->input_marked.store(true);
    mark.at_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - (*rec)->started).count();
    mark.now_ = place_event(session_id, *rec, mark.at_, "m", "");
    if (mark.now_) {
        mark.session_id_ = session_id;
        mark.rec_ = std::move(*rec);
    }
    return mark;
}

SessionRecordService::InputMark::~InputMark() {
    if (now_ && rec_) write_placed(session_id_, rec_, at_, "m", "");
}

asio::awaitable<void> SessionRecordService::stop(std::string session_id) {
    auto rec = active_->map.remove(session_id);
    if (!rec) co_return;
    auto ending = [](std::shared_ptr<SessionRecordService> self, std::string id,
                     std::shared_ptr<ActiveRecording> rec) -> asio::awaitable<void> { co_await self->end(id, rec); };
    auto op = ending(shared_from_this(), std::move(session_id), std::move(*rec));
    co_await to_the_end(std::move(op));
}

asio::awaitable<void> SessionRecordService::end(const std::string& session_id, std::shared_ptr<ActiveRecording> rec) {
    co_await rec->made.wait();
    if (!rec->live.load()) co_return;
    co_await runtime::blocking([&] {
        // Every event queued so far is written first.
        auto& r = *rec;
        {
            std::unique_lock lock(r.queue_mutex);
            r.queue_cv.wait(lock, [&] { return !r.writing; });
        }
        // A character never completed is recorded as what it is: ill-formed.
        std::lock_guard lock(r.file_mutex);
        if (r.tail.empty()) return;
        std::string line;
        append_event_line(line, std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count(),
                          "o", utf8_util::to_lossy(r.tail));
        r.tail.clear();
        write_lines(session_id, r, line);
    });
    auto op = finish(rec);
    auto failure = co_await failure_of(std::move(op));
    if (failure) spdlog::warn("[record] 会话录像收尾失败 session_id={} error={}", session_id, *failure);
}

asio::awaitable<void> SessionRecordService::finish(std::shared_ptr<ActiveRecording> rec) {
    { std::lock_guard lock(rec->file_mutex); }
    auto found = co_await dao_->find_by_id(rec->record_id);
    if (!found) co_return;
    Model row = found->get();
    row.ended_at = time_util::now_millis();
    auto path = record_path(row);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) throw Error(ec.message());
    if (size > static_cast<std::uintmax_t>(INT64_MAX)) throw Error("record file too large");
    row.size_bytes = static_cast<std::int64_t>(size);
    if (!rec->input_marked.load()) {
        if (fs::exists(path, ec) && !fs::remove(path, ec)) throw Error("remove idle record file " + debug_path(path));
        co_await dao_->delete_by_id(row.id);
        co_return;
    }
    co_await dao_->update(row);
}

asio::awaitable<std::vector<SessionRecordService::Model>> SessionRecordService::find_all() {
    std::vector<Model> out;
    for (auto& row : co_await dao_->find_all()) out.push_back(row.get());
    co_return out;
}

asio::awaitable<SessionRecordService::Model> SessionRecordService::find_record(std::string id) {
    auto found = co_await dao_->find_by_id(id);
    if (!found) throw Error("session record not found: " + id);
    co_return found->get();
}

asio::awaitable<void> SessionRecordService::remove(std::string id) {
    auto row = co_await find_record(id);
    auto path = record_path(row);
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!ec && fs::exists(status) && !fs::remove(path, ec)) throw Error("remove record file " + debug_path(path));
    co_await dao_->delete_by_id(row.id);
}

asio::awaitable<std::uint64_t> SessionRecordService::delete_batch(std::vector<std::string> ids) {
    std::uint64_t count = 0;
    for (auto& id : ids) {
        if (utf8_util::trim(id).empty()) continue;
        co_await remove(id);
        ++count;
    }
    co_return count;
}

// After its table, so that the exit finishes the recordings before the table goes.
VELMORA_COMPONENT(SessionRecordService, 131, [](AppRegistry& app) {
    return std::make_shared<SessionRecordService>(app.require<AppConfig>(), app.require<SessionRecordDao>());
});

}  // namespace velmora

VELMORA_JSON_IMPL(velmora::RecordCastHeader);
