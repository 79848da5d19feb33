/*
 * Keeps a slot for each enabled server row and takes it through starts, losses and removals, while
 * readers draw tools and prompts from the runtimes in the slots. A start claims its slot with a
 * new generation number and a token, connects without the map's lock, stores its runtime if the
 * slot still carries that number, and then fires the token for those waiting. When a session ends
 * by itself, the same number decides whether the slot may be marked lost. Copies of the pool share
 * the slots through one pointer, so background tasks and tool callbacks work on the same state.
 */
#include "ai/mcp/mcp_client_pool.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>
#include <mutex>
#include <set>
#include <vector>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/mcp/wrap/tool_base_mcp_wrap.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using Json = nlohmann::json;

McpClientPool::McpClientPool(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver,
                             GateLookup conflict_manager, SessionsLookup session_cache)
    : dao_(std::move(dao)),
      resolver_(std::move(resolver)),
      conflict_manager_(std::move(conflict_manager)),
      session_cache_(std::move(session_cache)) {}

asio::awaitable<void> McpClientPool::start() {
    // The pool copy is a parameter, not a capture: parameters are moved into the coroutine's
    // frame, whereas captures would die with this temporary lambda while the task still runs.
    TaskGroup::global().spawn([](McpClientPool self) -> asio::awaitable<void> {
        // "mcp-sync": one pass; later ones come from the row changes.
        co_await self.sync_from_db();
    }(*this));
    co_return;
}

asio::awaitable<void> McpClientPool::on_exit() {
    {
        std::unique_lock lock(runtimes_->mu);
        // A start still under way finds no slot afterwards and drops its own result, so nothing is
        // put back into the cleared map.
        runtimes_->map.clear();
    }
    co_return;
}

namespace {

// Whether a runtime made from `a` is the one `b` asks for.
bool same_row(const McpClientPool::Model& a, const McpClientPool::Model& b) {
    // A difference in any field listed here restarts the server, so even a move from sort 1 to
    // sort 2 does. A new column that matters to the runtime must be added to both sides in the
    // same order, or an edit to it leaves the old server running.
    return std::tie(a.id, a.sort, a.name, a.enabled, a.transport, a.env, a.url, a.args, a.headers, a.command,
                    a.timeout_secs) == std::tie(b.id, b.sort, b.name, b.enabled, b.transport, b.env, b.url, b.args,
                                                b.headers, b.command, b.timeout_secs);
}

// The listing of a runtime whose connection ended: its tools stay offered, so
// that their next call reconnects, while its state says why it is down.
McpServerRuntime lost_copy(const McpServerRuntime& rt, std::string why) {
    // Builds a new object because the published runtime is const and readers may hold it without
    // the lock. The session is not carried over.
    McpServerRuntime out;
    out.server_id = rt.server_id;
    out.peer_tools = rt.peer_tools;
    out.tool_snapshots = rt.tool_snapshots;
    out.prompt_snapshots = rt.prompt_snapshots;
    out.sort = rt.sort;
    out.call_timeout = rt.call_timeout;
    out.last_error = std::move(why);
    out.lost = true;
    return out;
}

}  // namespace

McpClientPool::Claim McpClientPool::claim(const Model& row) const {
    std::unique_lock lock(runtimes_->mu);
    // Creates the slot for a new id. For a known one the old runtime stays in place, so its tools
    // remain listed until the new start is through.
    auto& slot = runtimes_->map[row.id];
    slot.row = row;
    // The counter is shared by all slots and never goes back. If a row claimed as 7 is removed and
    // added again, it gets 8 or more, so the late result of start 7 cannot land in the new slot.
    slot.gen = ++runtimes_->next_gen;
    // A start still running for an older row keeps its own token.
    slot.settled = CancelToken();
    return {slot.gen, slot.settled};
}

asio::awaitable<void> McpClientPool::sync_from_db(std::optional<std::string> awaited, McpStarter by) const {
    std::vector<AiMcpServerDao::Row> rows;
    std::optional<std::string> failure;
    try {
        rows = co_await dao_->find_all();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    // Leaves before the map is touched: going on with no rows would look as if every server had
    // been deleted and would drop them all.
    if (failure) {
        spdlog::warn("[mcp] MCP sync_from_db find_all failed: {}", *failure);
        co_return;
    }
    std::vector<Model> changed;
    std::vector<CancelToken> waits;
    {
        std::set<std::string> ids;
        std::unique_lock lock(runtimes_->mu);
        for (const auto& shared : rows) {
            Model row = *shared.read();
            // A disabled row never enters `ids`, so the erase below treats it like a deleted one.
            // With A unchanged, B edited and C disabled, A keeps its server, B goes to `changed`
            // and C loses its slot.
            if (!row.enabled) continue;
            ids.insert(row.id);
            auto it = runtimes_->map.find(row.id);
            // An unchanged row keeps its server, connected or not, and a start under way.
            if (it != runtimes_->map.end() && same_row(it->second.row, row)) {
                if (!awaited || *awaited == row.id) waits.push_back(it->second.settled);
                continue;
            }
            changed.push_back(std::move(row));
        }
        std::erase_if(runtimes_->map, [&](const auto& entry) { return !ids.count(entry.first); });
    }
    // Started side by side: one server slow to answer holds up no other.
    for (auto& row : changed) {
        // Claimed before the spawn, so a sync that runs meanwhile finds this row in its slot and
        // waits on the token instead of starting the server again. The id and the token must be
        // read before both are moved into the task.
        auto claimed = claim(row);
        if (!awaited || *awaited == row.id) waits.push_back(claimed.settled);
        TaskGroup::global().spawn(run_start(std::move(row), std::move(claimed), by));
    }
    // The starts already run, so waiting in turn costs only as long as the slowest: 2 s and 5 s
    // make about 5 s, not 7.
    for (const auto& w : waits) co_await w.wait();
}

asio::awaitable<void> McpClientPool::start_server(Model row, McpStarter by) const {
    if (!row.enabled) {
        stop_server(row.id);
        co_return;
    }
    // The row is copied, not moved: arguments are evaluated in no fixed order, and a move could
    // empty it before `claim` reads it.
    co_await run_start(row, claim(row), by);
}

asio::awaitable<void> McpClientPool::run_start(Model row, Claim claimed, McpStarter by) const {
    std::optional<Model> resolved;
    std::string failure;
    try {
        resolved = co_await resolver_->resolve(judged(row, by));
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    std::shared_ptr<const McpServerRuntime> made;
    if (resolved) {
        made = std::make_shared<McpServerRuntime>(co_await McpServerRuntime::start(std::move(*resolved)));
    } else {
        spdlog::warn("[mcp] MCP server [{}] resolve launcher failed: {}", row.id, failure);
        // A failed resolve also yields a runtime, a disconnected one, so the slot has something to
        // show and `reconnect` has a reason to throw.
        made = std::make_shared<McpServerRuntime>(McpServerRuntime::disconnected(row, std::move(failure)));
    }
    // Declared outside the locked block, so that a replaced runtime is not destroyed while the map
    // is locked.
    std::shared_ptr<const McpServerRuntime> dropped;
    bool kept = false;
    {
        std::unique_lock lock(runtimes_->mu);
        auto it = runtimes_->map.find(row.id);
        // A later start or a removal owns the slot now: this one is dropped.
        kept = it != runtimes_->map.end() && it->second.gen == claimed.gen;
        dropped = kept ? std::exchange(it->second.rt, made) : made;
    }
    // Registered only after the runtime is in its slot. A session that has ended already reports
    // at once, and its handler must find this runtime there, or the loss would go unnoticed.
    if (kept && made->session) watch(row.id, claimed.gen, *made);
    // Fired even when the result was not kept, since callers may still be waiting on this start's
    // token.
    claimed.settled.cancel();
    dropped.reset();
}

void McpClientPool::watch(const std::string& id, std::uint64_t gen, const McpServerRuntime& rt) const {
    // A strong pointer in the callback would close a cycle from the slots through the runtime and
    // its session back to the slots, and none of them would ever be freed.
    std::weak_ptr<Runtimes> weak = runtimes_;
    rt.session->on_end([weak, id, gen](const std::string& why) {
        // Told on the session's reader: the swap happens off it.
        asio::post(runtime::io(), [weak, id, gen, why] {
            auto runtimes = weak.lock();
            if (!runtimes) return;
            std::shared_ptr<const McpServerRuntime> old;
            {
                std::unique_lock lock(runtimes->mu);
                auto it = runtimes->map.find(id);
                // Nothing to do when the row was removed, a newer start has claimed the slot, or
                // the runtime there is not connected.
                if (it == runtimes->map.end() || it->second.gen != gen || !it->second.rt || !it->second.rt->connected) {
                    return;
                }
                // `old` outlives the lock's scope, so the last reference to the ended session's
                // runtime is not released under the lock.
                old = std::exchange(it->second.rt, std::make_shared<McpServerRuntime>(lost_copy(*it->second.rt, why)));
            }
            spdlog::warn("[mcp] MCP server [{}] disconnected: {}", id, why);
        });
    });
}

void McpClientPool::stop_server(const std::string& id) const {
    std::unique_lock lock(runtimes_->mu);
    runtimes_->map.erase(id);
}

asio::awaitable<void> McpClientPool::reconnect(std::string id, McpStarter by) const {
    auto found = co_await dao_->find_by_id(id);
    if (!found) throw to_error(ResultCode::McpServerNotFound);
    Model row = *found->read();
    if (!row.enabled) {
        stop_server(id);
        throw Error("MCP server is disabled");
    }
    co_await start_server(row, by);
    std::shared_lock lock(runtimes_->mu);
    // Looked up afresh, because the row may have been stopped or claimed again during the start;
    // what counts is the runtime in the slot now.
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end() || !it->second.rt) throw Error("MCP server runtime is missing");
    if (it->second.rt->connected) co_return;
    throw Error(it->second.rt->last_error.value_or("MCP server is not connected"));
}

asio::awaitable<std::shared_ptr<const McpPeerTool>> McpClientPool::revive(std::string id, std::string tool) const {
    std::uint64_t found_gen = 0;
    {
        std::shared_lock lock(runtimes_->mu);
        auto it = runtimes_->map.find(id);
        if (it == runtimes_->map.end()) throw Error("MCP server is not connected");
        // Noted before queueing for the per-server lock. If two calls both see 4 and the first
        // reconnects, the slot goes to 5; the second then sees 5 instead of 4 and takes that
        // outcome, even a failed one, without another restart.
        found_gen = it->second.gen;
    }
    // Calls that find the server gone together reconnect it once: the first
    // one restarts it, the others wait for it and take what it got.
    auto guard = co_await revivals_.lock(id);
    std::optional<CancelToken> under_way;
    RuntimeRef current;
    bool restarted = false;
    {
        std::shared_lock lock(runtimes_->mu);
        auto it = runtimes_->map.find(id);
        if (it == runtimes_->map.end()) throw Error("MCP server is not connected");
        restarted = it->second.gen != found_gen;
        // An unfired token means that a start is running, perhaps one from a sync. It is copied
        // here so that the wait happens without the map's lock.
        if (!it->second.settled.is_cancelled()) under_way = it->second.settled;
        current = it->second.rt;
    }
    if (under_way) {
        co_await under_way->wait();
    } else if (!restarted && (!current || !current->connected || !current->peer() || current->peer()->ended())) {
        // The model's call asked for it: the start is the model's.
        co_await reconnect(id, McpStarter::Model);
    }
    guard.reset();
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end() || !it->second.rt) throw Error("MCP server is not connected");
    const auto& rt = *it->second.rt;
    if (!rt.connected) throw Error(rt.last_error.value_or("MCP server is not connected"));
    for (const auto& t : rt.peer_tools) {
        // The shared pointer keeps the tool alive even if its slot is replaced right after.
        if (t->name() == tool) co_return t;
    }
    throw Error("the server no longer lists this tool");
}

McpRuntimeStatus McpClientPool::runtime_status(const std::string& id) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end() || !it->second.rt) return {};
    const auto& rt = *it->second.rt;
    // A lost server still offers its listing, but counts as down.
    return {rt.connected, rt.connected ? static_cast<std::int32_t>(rt.tool_snapshots.size()) : 0, rt.last_error};
}

std::vector<McpClientPool::RuntimeRef> McpClientPool::connected_sorted() const {
    std::vector<RuntimeRef> out;
    for (const auto& [id, slot] : runtimes_->map) {
        if (slot.rt && (slot.rt->connected || slot.rt->lost)) out.push_back(slot.rt);
    }
    // Servers with equal `sort` stay in the order the map yielded them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->sort < b->sort; });
    return out;
}

std::vector<McpClientPool::ToolSnapshot> McpClientPool::list_tools() const {
    std::shared_lock lock(runtimes_->mu);
    std::vector<ToolSnapshot> out;
    for (const auto& rt : connected_sorted()) out.insert(out.end(), rt->tool_snapshots.begin(), rt->tool_snapshots.end());
    return out;
}

std::vector<McpClientPool::PromptSnapshot> McpClientPool::list_prompts() const {
    std::shared_lock lock(runtimes_->mu);
    std::vector<PromptSnapshot> out;
    for (const auto& rt : connected_sorted()) {
        out.insert(out.end(), rt->prompt_snapshots.begin(), rt->prompt_snapshots.end());
    }
    return out;
}

std::vector<McpClientPool::ToolSnapshot> McpClientPool::list_snapshots(const std::string& id) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end() || !it->second.rt) throw Error("MCP server is not connected");
    // Stricter than `list_tools`: a lost server throws its reason here, although its tools are
    // still in the joint listing.
    if (it->second.rt->connected) return it->second.rt->tool_snapshots;
    throw Error(it->second.rt->last_error.value_or("MCP server is not connected"));
}

McpClientPool::PromptSnapshot McpClientPool::find_prompt(const std::string& id, const std::string& name) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end() || !it->second.rt) throw Error("MCP server is not connected: " + id);
    // Does not ask for a connection, so the prompts of a lost server are still found.
    for (const auto& p : it->second.rt->prompt_snapshots) {
        if (p.name == name) return p;
    }
    throw Error(fmt::format("MCP prompt not found: {}/{}", id, name));
}

asio::awaitable<Json> McpClientPool::get_prompt(std::string id, std::string name, std::optional<Json> arguments) const {
    std::optional<mcp::McpClient> peer;
    std::chrono::seconds limit = McpServerRuntime::kDefaultToolTimeout;
    {
        std::shared_lock lock(runtimes_->mu);
        auto it = runtimes_->map.find(id);
        if (it != runtimes_->map.end() && it->second.rt) {
            // Client and limit are taken out under the lock, so the request itself runs without
            // it.
            peer = it->second.rt->peer();
            limit = it->second.rt->call_timeout;
        }
    }
    if (!peer) throw Error("MCP server is not connected: " + id);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // A request that threw would not end the race: with a limit of 30 s, an instant failure would
    // surface only after 30 s, as a time-out. As a value it wins at once and keeps its own text.
    auto request = mcp::answered(peer->get_prompt(name, std::move(arguments)));
    auto done = co_await (std::move(request) || timer.async_wait(asio::use_awaitable));
    if (done.index() == 1) throw Error(fmt::format("get prompt failed: {}/{}: timed out after {}s", id, name, limit.count()));
    auto& reply = std::get<0>(done);
    if (reply.error) throw Error(fmt::format("get prompt failed: {}/{}: {}", id, name, *reply.error));
    const auto messages = reply.result.is_object() ? reply.result.find("messages") : reply.result.end();
    if (!reply.result.is_object() || messages == reply.result.end() || !messages->is_array()) {
        throw Error(fmt::format("get prompt failed: {}/{}: the answer is not a prompt result", id, name));
    }
    // `reply` is a reference into `done`, so without the explicit move the result would be copied.
    co_return std::move(reply.result);
}

std::vector<kiln_agent::DynamicTool> McpClientPool::collect_kiln_tools() const {
    // Missing ones fail each call with their own text (the wrapper's).
    auto gate = conflict_manager_ ? conflict_manager_() : nullptr;
    auto sessions = session_cache_ ? session_cache_() : nullptr;
    std::vector<kiln_agent::DynamicTool> out;
    std::set<std::string> taken;
    // Collected for every model request: a conflict is written once while it lasts.
    std::set<std::string> conflicts;
    {
        std::shared_lock lock(runtimes_->mu);
        for (const auto& rt : connected_sorted()) {
            for (const auto& tool : rt->peer_tools) {
                auto name = tool->name();
                // Runtimes come in `sort` order, so the first to offer a name keeps it and later
                // ones are only noted.
                if (!taken.insert(name).second) {
                    // The separator lets the log split the key again: "s2", 0x1f, "search" gives
                    // server "s2" and tool "search".
                    conflicts.insert(rt->server_id + '\x1f' + name);
                    continue;
                }
                // The closure holds its own pool copy, so it works after this call returns. The
                // task it gives runs on that copy, so the closure must outlive the task.
                auto revive = [self = *this, id = rt->server_id, name]() { return self.revive(id, name); };
                out.push_back(ToolBaseMcpWrap(tool, gate, sessions, std::move(revive)).as_kiln_tool());
            }
        }
    }
    for (const auto& key : notices_->arrived(conflicts)) {
        const auto cut = key.find('\x1f');
        spdlog::warn("[mcp] MCP tool name conflict, keep earlier: {} (server={})", key.substr(cut + 1), key.substr(0, cut));
    }
    return out;
}

VELMORA_COMPONENT(McpClientPool, 200, [](AppRegistry& app) {
    auto* reg = &app;
    // The lookups keep a plain pointer to the registry and ask it at each collection, so the
    // registry must outlive the pool. The DAO and the resolver are needed from the start and are
    // fetched now.
    return std::make_shared<McpClientPool>(
        app.require<AiMcpServerDao>(), app.require<McpCommandResolver>(),
        [reg] { return std::shared_ptr<const ToolConflictManager>(reg->get<ToolConflictManager>()); },
        [reg] { return std::shared_ptr<const ChatSessionCacheManager>(reg->get<ChatSessionCacheManager>()); });
});
// The agents, the tool bridge and the context report find the pool as their tool source.
VELMORA_INSTALLER(McpToolSource, [](AppRegistry& app) { return std::shared_ptr<McpToolSource>(app.require<McpClientPool>()); });

}  // namespace velmora
