#include "ai/tools/shell/local_shell_registry.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "base/system/app_registry.hpp"
#include "core/time_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace {

std::int64_t seconds_since(std::int64_t from_ms) {
    const std::int64_t now = time_util::now_millis();
    return now > from_ms ? (now - from_ms) / 1000 : 0;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

std::string ShellProcessEntry::state_text() const {
    const auto status = process.exit_status();
    if (!status) return "running";
    const bool killed = process.kill_requested();
    if (*status) return killed ? fmt::format("killed(exit={})", **status) : fmt::format("exited={}", **status);
    return killed ? "killed" : "signal";
}

std::string ShellProcessEntry::pid_text() const {
    const auto pid = process.pid();
    return pid ? std::to_string(*pid) : std::string("-");
}

std::string ShellProcessEntry::summary_text() const {
    const std::string cwd_text = cwd ? *cwd : std::string("-");
    if (tty) {
        return fmt::format("process_id={} 状态={} pid={} 已运行={}s 交互终端=是 cwd={} 命令={}", process_id, state_text(),
                           pid_text(), seconds_since(started_ms), cwd_text, one_line(command));
    }
    std::size_t chars = 0;
    {
        std::lock_guard lock(output_buf->mu);
        chars = output_buf->chars();
    }
    return fmt::format("process_id={} 状态={} pid={} 已运行={}s 静默={}s 输出字数={} 常驻={} 交互终端=否 cwd={} 命令={}",
                       process_id, state_text(), pid_text(), seconds_since(started_ms),
                       seconds_since(last_output_ms->get().value_or(started_ms)), chars, is_resident() ? "是" : "否",
                       cwd_text, one_line(command));
}

std::string ShellProcessEntry::output() const {
    std::lock_guard lock(output_buf->mu);
    return std::string(output_buf->kept());
}

std::string ShellProcessEntry::output_tail(std::size_t n) const {
    std::lock_guard lock(output_buf->mu);
    const std::string_view text = output_buf->kept();
    // Back over n character starts.
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen < n;) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(at));
}

RespAgentShellDaemonRow ShellProcessEntry::to_daemon_row() const {
    RespAgentShellDaemonRow row;
    row.tty = tty != nullptr;
    row.output = output_tail(8000);
    row.command = command;
    row.started_ms = started_ms;
    if (const auto pid = process.pid()) row.pid = static_cast<std::uint32_t>(*pid);
    row.cwd = cwd;
    row.process_id = process_id;
    row.shell_id = shell_id;
    return row;
}

struct LocalShellRegistry::State {
    mutable std::mutex mu;
    // Chat id to its entries in insertion order.
    std::map<std::string, std::vector<ShellProcessEntry>, std::less<>> chats;
};

LocalShellRegistry::LocalShellRegistry() : state_(std::make_shared<State>()) {}

void LocalShellRegistry::insert(ShellProcessEntry entry) {
    std::lock_guard lock(state_->mu);
    auto& list = state_->chats[entry.chat_id];
    for (auto& e : list) {
        if (e.process_id == entry.process_id) {
            e = std::move(entry);
            return;
        }
    }
    list.push_back(std::move(entry));
}

std::optional<ShellProcessEntry> LocalShellRegistry::get(const std::string& chat_id,
                                                         const std::string& process_id) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->chats.find(chat_id);
    if (it == state_->chats.end()) return std::nullopt;
    for (const auto& e : it->second) {
        if (e.process_id == process_id) return e;
    }
    return std::nullopt;
}

std::vector<ShellProcessEntry> LocalShellRegistry::list(const std::string& chat_id) const {
    std::vector<ShellProcessEntry> out;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->chats.find(chat_id);
        if (it != state_->chats.end()) out = it->second;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ShellProcessEntry& a, const ShellProcessEntry& b) { return a.started_ms < b.started_ms; });
    return out;
}

void LocalShellRegistry::remove(const std::string& chat_id, const std::string& process_id) {
    std::lock_guard lock(state_->mu);
    auto it = state_->chats.find(chat_id);
    if (it == state_->chats.end()) return;
    std::erase_if(it->second, [&](const ShellProcessEntry& e) { return e.process_id == process_id; });
}

void LocalShellRegistry::release(const std::string& chat_id) {
    std::vector<ShellProcessEntry> gone;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->chats.find(chat_id);
        if (it == state_->chats.end()) return;
        gone = std::move(it->second);
        state_->chats.erase(it);
    }
    for (const auto& e : gone) e.process.kill();
}

void LocalShellRegistry::release_transient(const std::string& chat_id) {
    std::vector<ShellProcessEntry> gone;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->chats.find(chat_id);
        if (it == state_->chats.end()) return;
        auto& list = it->second;
        // The resident flag is read now, not when the entry was filed.
        auto keep = std::stable_partition(list.begin(), list.end(), [](const ShellProcessEntry& e) { return e.is_resident(); });
        gone.assign(std::make_move_iterator(keep), std::make_move_iterator(list.end()));
        list.erase(keep, list.end());
    }
    for (const auto& e : gone) e.process.kill();
}

std::optional<std::int16_t> LocalShellRegistry::event_status_by_call_id(const std::string& chat_id,
                                                                        const std::string& call_id) const {
    for (const auto& e : list(chat_id)) {
        if (e.call_id == call_id && e.running()) return kRunningStatus;
    }
    return std::nullopt;
}

asio::awaitable<void> LocalShellRegistry::on_exit() {
    std::vector<ShellProcessEntry> running;
    {
        std::lock_guard lock(state_->mu);
        for (const auto& [chat, list] : state_->chats) {
            for (const auto& e : list) {
                if (e.running()) running.push_back(e);
            }
        }
    }
    if (!running.empty()) {
        spdlog::info("[ai] 退出前关闭 {} 个后台进程.", running.size());
        for (const auto& e : running) e.process.kill();
        auto wait_all = [&]() -> asio::awaitable<void> {
            for (const auto& e : running) {
                try {
                    co_await e.process.wait_exit();
                } catch (const std::exception&) {
                }
            }
        };
        asio::steady_timer timer(co_await asio::this_coro::executor, exit_wait);
        auto bounded = co_await (wait_all() || timer.async_wait(asio::use_awaitable));
        if (bounded.index() == 1) spdlog::info("[ai] 等待后台进程退出超时, 交由系统回收.");
    }
    std::lock_guard lock(state_->mu);
    state_->chats.clear();
}

VELMORA_COMPONENT(LocalShellRegistry, 200, [](AppRegistry& app) {
    auto registry = std::make_shared<LocalShellRegistry>();
    std::weak_ptr<LocalShellRegistry> weak = registry;
    ChatReleaseList::add([weak](const std::string& chat_id) {
        if (auto r = weak.lock()) r->release(chat_id);
    });
    app.require<ToolCallDonePush>()->add_status_source(
        {[weak](const std::string& chat_id, const std::string& call_id) -> std::optional<std::int16_t> {
             auto r = weak.lock();
             return r ? r->event_status_by_call_id(chat_id, call_id) : std::nullopt;
         },
         {}});
    return registry;
});

}  // namespace velmora
