/*
 * Collects signals from a chat's background sources and turns each waiting batch into one new
 * round of that chat. A signal is queued under its chat, then a wake is tried; that claims the
 * chat, checks that no request runs, takes the whole batch, builds the message and spawns a
 * coroutine to run the round. When the round ends, the coroutine gives up the claim and tries
 * again, which picks up signals that came in meanwhile. Sources, pending batches, claims and the
 * round runner share one mutex, which is released before tokens are cancelled, the session cache
 * is asked or a round is awaited. A round runner has to be set before a wake can succeed.
 */
#include "ai/runtime/wake_bus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "ai/service/service_ai_chat.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"

namespace velmora {

namespace {

// Whatever is not Loop is treated as a shell command here, in the stop tool below and in
// wake_kind_name, so a new kind needs all three changed.
std::string_view kind_label(WakeSourceKind kind) { return kind == WakeSourceKind::Loop ? "循环监控" : "后台命令"; }
std::string_view kind_stop_tool(WakeSourceKind kind) {
    return kind == WakeSourceKind::Loop ? "loop_stop" : "shell_process_kill";
}

// Whole seconds in the machine's local zone: 1999 ms counts as second 1. The text takes 8
// characters and a terminator, which fits the buffer.
std::string local_time_of_day(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string_view wake_kind_name(WakeSourceKind kind) { return kind == WakeSourceKind::Loop ? "Loop" : "Shell"; }

WakeSource WakeSource::make(WakeSourceKind kind, std::string id, std::string title, std::optional<std::string> pattern,
                            std::shared_ptr<const ReqChatContext> context) {
    WakeSource s;
    s.title = std::move(title);
    // Read before the context is moved from two lines down; the context must not be null.
    s.chat_id = context->ai_chat_id;
    s.id = std::move(id);
    s.context = std::move(context);
    s.started_at = time_util::now_millis();
    s.pattern = std::move(pattern);
    s.kind = kind;
    return s;
}

RespAgentShellDaemonRow WakeSource::to_daemon_row() const {
    RespAgentShellDaemonRow row;
    row.command = title;
    row.process_id = id;
    row.started_ms = started_at;
    return row;
}

// Owned jointly by the bus and its running coroutines, so a woken round can still lock and update
// it after the bus object is gone. The mutex guards everything but the session pointer, which is
// set once in the constructor.
struct WakeBus::State {
    std::shared_ptr<const ChatSessionCacheManager> sessions;
    mutable std::mutex mu;
    RoundRunner runner;
    // Chats claimed by a wake attempt or a woken round. The claim keeps two woken rounds of one
    // chat from running side by side.
    std::set<std::string> waking;
    struct Pending {
        std::vector<WakeSignal> signals;
        std::shared_ptr<const ReqChatContext> context;
    };
    // An entry is created and given its first signal under one lock, so an entry found here holds
    // at least one signal.
    std::unordered_map<std::string, Pending> pending;
    // Chat id to its sources by id; a chat's map stays when emptied.
    std::unordered_map<std::string, std::unordered_map<std::string, WakeSource>> sources;

    void push(const WakeSource& source, std::string text) {
        WakeSignal sig{std::move(text), source.title, source.id, time_util::now_millis(), source.kind};
        std::lock_guard lk(mu);
        auto [it, inserted] = pending.try_emplace(source.chat_id);
        // The batch keeps the context of the source that signalled first; later signals from other
        // sources do not change the settings its round will use.
        if (inserted) it->second.context = source.context;
        it->second.signals.push_back(std::move(sig));
    }
    std::vector<WakeSource> list(const std::string& chat_id) const {
        std::vector<WakeSource> out;
        {
            std::lock_guard lk(mu);
            auto it = sources.find(chat_id);
            if (it != sources.end()) {
                for (const auto& [id, s] : it->second) out.push_back(s);
            }
        }
        // The map has no order of its own, so the copies are sorted by start time, after the lock
        // is released.
        std::stable_sort(out.begin(), out.end(),
                         [](const WakeSource& a, const WakeSource& b) { return a.started_at < b.started_at; });
        return out;
    }
    // Finds and removes under one lock, so when two callers end the same source only one of them
    // receives it.
    std::optional<WakeSource> take(const std::string& chat_id, const std::string& id) {
        std::lock_guard lk(mu);
        auto it = sources.find(chat_id);
        if (it == sources.end()) return std::nullopt;
        auto at = it->second.find(id);
        if (at == it->second.end()) return std::nullopt;
        WakeSource s = std::move(at->second);
        it->second.erase(at);
        return s;
    }
};

WakeBus::WakeBus(std::shared_ptr<const ChatSessionCacheManager> sessions) : state_(std::make_shared<State>()) {
    state_->sessions = std::move(sessions);
}

void WakeBus::set_round_runner(RoundRunner runner) {
    std::lock_guard lk(state_->mu);
    state_->runner = std::move(runner);
}

void WakeBus::register_source(WakeSource source) {
    spdlog::info("[ai] 登记唤醒源 chat_id={} kind={} id={} title={}", source.chat_id, wake_kind_name(source.kind),
                 source.id, source.title);
    std::lock_guard lk(state_->mu);
    auto& chat = state_->sources[source.chat_id];
    // Copied first because the source, its id included, is moved in the same call that needs the
    // key.
    auto id = source.id;
    chat.insert_or_assign(std::move(id), std::move(source));
}

std::optional<WakeSource> WakeBus::get(const std::string& chat_id, const std::string& id) const {
    std::lock_guard lk(state_->mu);
    auto it = state_->sources.find(chat_id);
    if (it == state_->sources.end()) return std::nullopt;
    auto at = it->second.find(id);
    if (at == it->second.end()) return std::nullopt;
    return at->second;
}

std::vector<WakeSource> WakeBus::list(const std::string& chat_id) const { return state_->list(chat_id); }

void WakeBus::signal(const std::string& chat_id, const std::string& id, std::string text) {
    auto source = get(chat_id, id);
    if (!source) {
        spdlog::info("[ai] 唤醒源已注销, 丢弃信号 chat_id={} id={}", chat_id, id);
        return;
    }
    state_->push(*source, std::move(text));
    try_wake(state_, chat_id);
}

void WakeBus::finish(const std::string& chat_id, const std::string& id, std::string text) {
    // Taken out before the signal is queued: a second finish finds nothing and is dropped, and the
    // message no longer lists the source as running.
    auto source = state_->take(chat_id, id);
    if (!source) {
        spdlog::info("[ai] 唤醒源已注销, 丢弃结束信号 chat_id={} id={}", chat_id, id);
        return;
    }
    state_->push(*source, std::move(text));
    try_wake(state_, chat_id);
}

std::optional<WakeSource> WakeBus::stop(const std::string& chat_id, const std::string& id) {
    auto source = state_->take(chat_id, id);
    if (!source) return std::nullopt;
    // Cancelled after the lock is released, so whatever reacts to the token may call the bus.
    // Signals the source sent earlier stay queued.
    source->cancel.cancel();
    spdlog::info("[ai] 停止并注销唤醒源 chat_id={} kind={} id={}", chat_id, wake_kind_name(source->kind), id);
    return source;
}

// Leaves the claim of a running woken round alone; that round drops it itself at its end and then
// finds no batch left.
void WakeBus::release(const std::string& chat_id) {
    std::unordered_map<std::string, WakeSource> gone;
    {
        std::lock_guard lk(state_->mu);
        state_->pending.erase(chat_id);
        if (auto it = state_->sources.find(chat_id); it != state_->sources.end()) {
            gone = std::move(it->second);
            state_->sources.erase(it);
        }
    }
    for (auto& [id, s] : gone) s.cancel.cancel();
}

boost::asio::awaitable<void> WakeBus::on_exit() {
    decltype(state_->sources) gone;
    {
        std::lock_guard lk(state_->mu);
        // Swapped out under the lock and cancelled outside it, as in release, but for all chats at
        // once.
        gone.swap(state_->sources);
        state_->pending.clear();
    }
    for (auto& [chat, sources] : gone) {
        for (auto& [id, s] : sources) s.cancel.cancel();
    }
    co_return;
}

bool WakeBus::is_waking(const std::string& chat_id) const {
    std::lock_guard lk(state_->mu);
    return state_->waking.contains(chat_id);
}

void WakeBus::try_wake(const std::string& chat_id) { try_wake(state_, chat_id); }

void WakeBus::try_wake(const std::shared_ptr<State>& state, const std::string& chat_id) {
    {
        std::lock_guard lk(state->mu);
        // A chat already claimed needs nothing here: the signal is queued, and the woken round
        // tries again when it ends.
        if (!state->waking.insert(chat_id).second) return;
    }
    // Read outside the bus's lock: the registry has locks of its own.
    const bool running = state->sessions->get_req_id_by_chat_id(chat_id).has_value();
    State::Pending entry;
    {
        std::lock_guard lk(state->mu);
        // A running request is treated like an empty queue: the claim is dropped but the batch
        // stays, to be taken by a later attempt such as the one from on_round_end.
        auto it = running ? state->pending.end() : state->pending.find(chat_id);
        if (it == state->pending.end()) {
            // Done under the same lock as the search. A signal queued after this look therefore
            // finds the claim gone when its own wake attempt follows.
            state->waking.erase(chat_id);
            return;
        }
        entry = std::move(it->second);
        // With the entry gone, signals from here on start a new batch with its own context and
        // wait for the next round.
        state->pending.erase(it);
    }
    // A statement of its own, since the signals are moved into the coroutine below; list takes the
    // mutex itself, so it must not be held here.
    auto message = build_message(entry.signals, state->list(chat_id), time_util::now_millis());
    boost::asio::co_spawn(runtime::io(),
                          woken_round(state, chat_id, std::move(entry.signals), std::move(entry.context),
                                      std::move(message)),
                          boost::asio::detached);
}

std::string WakeBus::build_message(const std::vector<WakeSignal>& signals, const std::vector<WakeSource>& running,
                                   std::int64_t now_ms) {
    std::string out = fmt::format(
        "[后台唤醒] 本对话的后台唤醒源投递了 {} 条信号，按时间先后列出。结合对话记忆判断并继续处理：该做的后续步骤直接做；"
        "目标已达成、不再需要某个源时用它对应的停止工具停掉，否则它会继续发信号；处理完没有别的事就收尾说明结论。\n",
        signals.size());
    std::size_t n = 0;
    for (const auto& s : signals) {
        out += fmt::format("{}. {} {}「{}」 id={}\n{}\n", ++n, local_time_of_day(s.at), kind_label(s.kind), s.title, s.id,
                           s.text);
    }
    if (running.empty()) {
        out += "当前没有仍在运行的后台唤醒源。";
        return out;
    }
    out += "仍在运行的后台唤醒源：\n";
    for (const auto& s : running) {
        // Whole seconds, rounded down: a start at 10000 and a build at 71500 give 61s.
        out += fmt::format("- {}「{}」 id={} 已运行={}s 停止用 {}\n", kind_label(s.kind), s.title, s.id,
                           (now_ms - s.started_at) / 1000, kind_stop_tool(s.kind));
    }
    return out;
}

// Parameters are taken by value so that they live in the coroutine's frame; the caller returns
// right after spawning it.
boost::asio::awaitable<void> WakeBus::woken_round(std::shared_ptr<State> state, std::string chat_id,
                                                  std::vector<WakeSignal> signals,
                                                  std::shared_ptr<const ReqChatContext> context, std::string message) {
    spdlog::info("[ai] 唤醒新一轮 chat_id={} signals={}", chat_id, signals.size());
    std::optional<std::string> failed;
    try {
        RoundRunner runner;
        {
            std::lock_guard lk(state->mu);
            // Copied so that the mutex is not held across the co_await, and a runner set meanwhile
            // affects only later rounds.
            runner = state->runner;
        }
        if (!runner) throw Error("AgentChat component not exists in registry");
        // A fresh request rather than the source's own: only the provider, thinking level and
        // confirm mode carry over from the context.
        auto request = std::make_shared<ReqChatContext>();
        request->message = std::move(message);
        request->ai_chat_id = chat_id;
        request->ai_provide_id = context->ai_provide_id;
        request->thinking_level = context->thinking_level;
        request->confirm_mode = context->confirm_mode;
        request->origin = 2;
        co_await runner(id_factory::uuid(), std::move(request));
    } catch (const std::exception& e) {
        // Kept instead of rethrown, so the claim below is still released. The signals have left
        // the queue by now and are not put back.
        failed = loggable(e);
    }
    if (failed) spdlog::warn("[ai] 唤醒轮次失败 chat_id={} error={}", chat_id, *failed);
    {
        std::lock_guard lk(state->mu);
        // Has to come before the retry, which would otherwise return at the claim. Attempts made
        // during the round, from on_round_end or new signals, stopped there too, so this retry
        // stands in for them.
        state->waking.erase(chat_id);
    }
    try_wake(state, chat_id);
}

VELMORA_COMPONENT(WakeBus, 200, [](AppRegistry& app) {
    auto bus = std::make_shared<WakeBus>(app.require<ChatSessionCacheManager>());
    std::weak_ptr<WakeBus> weak = bus;
    // Holds the bus weakly, so the release list does not keep it alive; once the bus is gone, the
    // callback does nothing.
    ChatReleaseList::add([weak](const std::string& chat_id) {
        if (auto b = weak.lock()) b->release(chat_id);
    });
    return bus;
});

}  // namespace velmora
