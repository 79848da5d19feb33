#include "platform/module/shell/shell_session_hub.hpp"

#include <deque>
#include <mutex>

#include "base/dao/sharded_map.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/time_util.hpp"

namespace asio = boost::asio;

namespace velmora {

struct ShellSessionRecord::State {
    Notify exit_notify, attach_notify, snapshot_notify;
    mutable std::mutex scrollback_mutex;
    std::string scrollback;
    mutable std::mutex inputs_mutex;
    std::deque<ShellInputLog> inputs;
    mutable std::mutex snapshot_mutex;
    std::optional<ShellScreenSnapshot> snapshot;
    std::uint64_t snapshots = 0;  // stored so far
    // Held by the output path while it keeps bytes and picks the view, and by
    // an attach while it replays, so output waits for the replay.
    AsyncMutex view_mutex;
    mutable std::mutex sink_mutex;
    std::shared_ptr<ShellEventSink> sink;
    std::uint64_t sink_token = 0;
    std::uint64_t last_token = 0;
    mutable std::mutex exit_mutex;
    std::optional<ShellExit> exit;
};

ShellSessionRecord::ShellSessionRecord(std::string command, std::shared_ptr<ClientShellPty> client,
                                       std::shared_ptr<ShellContext> context)
    : command_(std::move(command)),
      client_(std::move(client)),
      context_(std::move(context)),
      state_(std::make_unique<State>()) {}

ShellSessionRecord::~ShellSessionRecord() = default;

ShellEventSink ShellSessionRecord::sink() {
    std::weak_ptr<ShellSessionRecord> weak = weak_from_this();
    return [weak](RespEventShell ev) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->on_event(std::move(ev));
    };
}

asio::awaitable<void> ShellSessionRecord::on_event(RespEventShell ev) {
    auto set_exit = [this](ShellExit code, bool overwrite) {
        {
            std::lock_guard lock(state_->exit_mutex);
            if (state_->exit && !overwrite) return;
            state_->exit = code;
        }
        state_->exit_notify.notify_all();
    };
    if (auto* e = std::get_if<RespEventShell::Exit>(&ev.kind)) {
        set_exit(e->code, true);
    } else if (std::holds_alternative<RespEventShell::Closed>(ev.kind) ||
               std::holds_alternative<RespEventShell::Text>(ev.kind)) {
        set_exit(std::nullopt, false);
    }
    std::shared_ptr<ShellEventSink> viewer;
    {
        auto guard = co_await state_->view_mutex.lock();
        if (auto* out = std::get_if<RespEventShell::Output>(&ev.kind)) push_scrollback(out->bytes);
        std::lock_guard lock(state_->sink_mutex);
        viewer = state_->sink;
    }
    if (!viewer) co_return;
    try {
        co_await (*viewer)(std::move(ev));
    } catch (...) {
    }
}

asio::awaitable<std::uint64_t> ShellSessionRecord::attach(ShellEventSink viewer) {
    auto guard = co_await state_->view_mutex.lock();
    auto replay = scrollback();
    RespEventShell opened{RespEventShell::Opened{}};
    co_await viewer(std::move(opened));
    if (!replay.empty()) {
        RespEventShell output{RespEventShell::Output{std::move(replay)}};
        co_await viewer(std::move(output));
    }
    std::uint64_t token;
    {
        std::lock_guard lock(state_->sink_mutex);
        token = ++state_->last_token;
        state_->sink = std::make_shared<ShellEventSink>(std::move(viewer));
        state_->sink_token = token;
    }
    guard.unlock();
    state_->attach_notify.notify_all();
    co_return token;
}

void ShellSessionRecord::detach(std::uint64_t token) {
    std::lock_guard lock(state_->sink_mutex);
    if (state_->sink_token != token) return;
    state_->sink.reset();
    state_->sink_token = 0;
}

bool ShellSessionRecord::is_attached() const {
    std::lock_guard lock(state_->sink_mutex);
    return state_->sink != nullptr;
}

asio::awaitable<void> ShellSessionRecord::wait_attached() {
    for (;;) {
        auto waiter = state_->attach_notify.subscribe();
        if (is_attached()) co_return;
        co_await waiter.wait();
    }
}

asio::awaitable<bool> ShellSessionRecord::wait_attached_until(std::chrono::steady_clock::time_point deadline,
                                                              const std::vector<CancelToken>& stop) {
    co_return co_await wait_until(state_->attach_notify, [this] { return is_attached(); }, stop, deadline);
}

asio::awaitable<bool> ShellSessionRecord::wait_exit_until(std::chrono::steady_clock::time_point deadline,
                                                          const std::vector<CancelToken>& stop) {
    co_return co_await wait_until(state_->exit_notify, [this] { return !is_running(); }, stop, deadline);
}

asio::awaitable<bool> ShellSessionRecord::wait_snapshot_past_until(std::uint64_t count,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const std::vector<CancelToken>& stop) {
    co_return co_await wait_until(state_->snapshot_notify, [this, count] { return snapshot_count() > count; }, stop,
                                  deadline);
}

std::string ShellSessionRecord::scrollback() const {
    std::lock_guard lock(state_->scrollback_mutex);
    return state_->scrollback;
}

void ShellSessionRecord::push_scrollback(std::string_view bytes) {
    std::lock_guard lock(state_->scrollback_mutex);
    auto& sb = state_->scrollback;
    sb.append(bytes);
    if (sb.size() > kScrollbackLimit) sb.erase(0, sb.size() - kScrollbackLimit);
}

void ShellSessionRecord::record_input(std::uint8_t source, std::string_view text) {
    if (is_terminal_reply(text)) return;
    // Typing the terminal does not echo is a password: its text is never kept.
    const bool hidden = client_ && client_->hides_input() == true;
    std::lock_guard lock(state_->inputs_mutex);
    state_->inputs.push_back(
        ShellInputLog{hidden ? std::string(kHiddenInput) : std::string(text), time_util::now_millis(), source});
    while (state_->inputs.size() > kInputLimit) state_->inputs.pop_front();
}

std::vector<ShellInputLog> ShellSessionRecord::inputs_since(std::int64_t at_ms) const {
    std::lock_guard lock(state_->inputs_mutex);
    std::vector<ShellInputLog> out;
    for (const auto& in : state_->inputs) {
        if (in.at_ms > at_ms) out.push_back(in);
    }
    return out;
}

void ShellSessionRecord::put_snapshot(std::string text, std::uint16_t row, std::uint16_t col, std::int64_t at_ms) {
    {
        std::lock_guard lock(state_->snapshot_mutex);
        state_->snapshot = ShellScreenSnapshot{std::move(text), at_ms, row, col};
        ++state_->snapshots;
    }
    state_->snapshot_notify.notify_all();
}

std::optional<ShellScreenSnapshot> ShellSessionRecord::snapshot() const {
    std::lock_guard lock(state_->snapshot_mutex);
    return state_->snapshot;
}

std::optional<ShellExit> ShellSessionRecord::exit() const {
    std::lock_guard lock(state_->exit_mutex);
    return state_->exit;
}

asio::awaitable<bool> ShellSessionRecord::request_snapshot() {
    std::shared_ptr<ShellEventSink> viewer;
    {
        std::lock_guard lock(state_->sink_mutex);
        viewer = state_->sink;
    }
    if (!viewer) co_return false;
    try {
        RespEventShell request{RespEventShell::SnapshotRequest{}};
        co_await (*viewer)(std::move(request));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

std::uint64_t ShellSessionRecord::snapshot_count() const {
    std::lock_guard lock(state_->snapshot_mutex);
    return state_->snapshots;
}

asio::awaitable<ShellScreenSnapshot> ShellSessionRecord::wait_snapshot_past(std::uint64_t count) {
    for (;;) {
        auto waiter = state_->snapshot_notify.subscribe();
        {
            std::lock_guard lock(state_->snapshot_mutex);
            if (state_->snapshots > count) co_return *state_->snapshot;
        }
        co_await waiter.wait();
    }
}

asio::awaitable<ShellExit> ShellSessionRecord::wait_exit() {
    for (;;) {
        auto waiter = state_->exit_notify.subscribe();
        if (auto e = exit()) co_return *e;
        co_await waiter.wait();
    }
}

struct ShellSessionHub::Map {
    dao::ShardedMap<std::shared_ptr<ShellSessionRecord>> records;
};

ShellSessionHub::ShellSessionHub() : map_(std::make_unique<Map>()) {}
ShellSessionHub::~ShellSessionHub() = default;

std::shared_ptr<ShellSessionRecord> ShellSessionHub::get(std::string_view session_id) const {
    return map_->records.get(session_id).value_or(nullptr);
}

void ShellSessionHub::insert(std::string session_id, std::shared_ptr<ShellSessionRecord> record) {
    map_->records.put(std::move(session_id), std::move(record));
}

void ShellSessionHub::remove(std::string_view session_id) { map_->records.remove(session_id); }

VELMORA_COMPONENT(ShellSessionHub, 200, [](AppRegistry&) { return std::make_shared<ShellSessionHub>(); });

bool is_terminal_reply(std::string_view b) {
    if (b.size() < 2 || b[0] != '\x1b') return false;
    if (b[1] == 'P' || b[1] == ']') return true;
    if (b[1] != '[') return false;
    if (b.size() == 3 && (b[2] == 'I' || b[2] == 'O')) return true;
    if (b.size() < 3) return false;
    char final = b.back();
    if (final != 'R' && final != 'c' && final != 'y') return false;
    for (std::size_t i = 2; i + 1 < b.size(); ++i) {
        char c = b[i];
        bool param = (c >= '0' && c <= '9') || c == ';' || c == '?' || c == '>' || c == '=' || c == '$';
        if (!param) return false;
    }
    return true;
}

std::string prepare_text_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out.push_back('\r');
            ++i;
        } else if (text[i] == '\n') {
            out.push_back('\r');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<char> ctrl_key(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
    return std::nullopt;
}

}  // namespace velmora
