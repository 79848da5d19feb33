/*
 * Keeps, per request, the tool catalogue, the running tool server and its name lists, and, per
 * chat, the deferred tools that were activated. bind_handle starts the server and records the
 * names; sync_handle later brings its MCP tools in line with the pool, so it has no effect before
 * a bind. prepare_offer computes an offer ahead from the catalogue, the names and the activations,
 * and prepared_offer hands it out only while those inputs are unchanged. Per-request entries stay
 * until forget_req, activations until forget_chat.
 */
#include "ai/runtime/tool_activation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <spdlog/spdlog.h>

#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace ka = kiln_agent;
using Names = std::set<std::string>;
// A handle's names, sorted: built once per sync, read without copying.
using SortedNames = std::shared_ptr<const std::vector<std::string>>;

namespace {
// The list must be in std::string order; name_less sorts the same way, so lists sorted with it
// qualify.
bool has_name(const std::vector<std::string>& sorted, const std::string& name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

// The order of std::string (bytes unsigned), eight bytes at a time: the names
// of one server share long heads, and a library compare per pair cost most of the sort.
bool name_less(std::string_view a, std::string_view b) {
    static_assert(std::endian::native == std::endian::little, "the swap below makes a little-endian word compare as bytes");
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    // A little-endian load puts the first byte lowest, and the swap makes it the most significant
    // again. For "tool_a_2" and "tool_b_1" the swapped words differ first at 'a' against 'b', so
    // the first sorts lower; unswapped, the final '2' against '1' would decide and reverse them.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < n; ++i) {
        // char may be signed, and then UTF-8 bytes from 0x80 up would sort before ASCII without
        // the casts.
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    // One name is a prefix of the other here, so the shorter goes first: "read" before
    // "read_file". Equal names give false, as a strict ordering requires.
    return a.size() < b.size();
}
}  // namespace

// The summary is the first sentence or line, trimmed and cut to 80 code points: "Reads a file.
// Returns text." becomes "Reads a file". Any full stop ends it, even one inside a number, and a
// description that starts with a newline gets an empty summary.
DeferredTool DeferredTool::make(std::string name, std::string description) {
    std::string_view head = description;
    for (std::size_t pos = 0; pos < head.size();) {
        const auto step = utf8_util::decode_at(head, pos);
        if (step.cp == U'\n' || step.cp == U'.' || step.cp == U'\u3002') {
            head = head.substr(0, pos);
            break;
        }
        pos += step.len;
    }
    head = utf8_util::trim(head);
    std::size_t end = 0;
    // Steps by whole code points, so the cut does not split a multi-byte character; 80 Chinese
    // characters may take 240 bytes.
    for (int n = 0; n < 80 && end < head.size(); ++n) end += utf8_util::decode_at(head, end).len;
    // Copied out before the description is moved, because head is a view into it.
    std::string summary(head.substr(0, end));
    return DeferredTool{std::move(name), std::move(summary), std::move(description)};
}

namespace {

// A lazily found component, or none after the warning naming what is skipped.
template <class T>
std::shared_ptr<const T> resolve(const std::function<std::shared_ptr<const T>()>& lookup, std::string_view shown,
                                 std::string_view skipped, const std::string& req_id) {
    // An unset lookup is thrown as an error so that it takes the same path as a failing one: a
    // warning and null. A lookup that itself returns null passes through without a warning.
    try {
        if (!lookup) throw Error(fmt::format("{} component not exists in registry", shown));
        return lookup();
    } catch (const std::exception& e) {
        spdlog::warn("[ai] {} 不可用, {} req_id={} error={}", shown, skipped, req_id, e.what());
        return nullptr;
    }
}

}  // namespace

// Held by pointer, which is why the store's const methods can change it. Activations are keyed by
// chat id, the other sharded maps by request id.
struct ToolActivationStore::State {
    RequestTools request_tools;
    McpResolver mcp;
    DonePushResolver done;
    // Has its own mutex because the set is used through its pointer after the map lookup has
    // returned.
    struct Activated {
        mutable std::mutex mu;
        Names names;
    };
    dao::ShardedMap<std::shared_ptr<Activated>> activations;
    dao::ShardedMap<std::shared_ptr<const ToolCatalog>> catalogs;
    dao::ShardedMap<ka::ToolServerHandle> handles;
    // The name lists are replaced by new objects, not edited in place; prepared_offer relies on
    // this when it compares their addresses.
    dao::ShardedMap<SortedNames> handle_tool_names;
    dao::ShardedMap<SortedNames> mcp_tool_names;
    dao::ShardedMap<std::shared_ptr<const Names>> builtin_tool_names;
    // The built-in half of the last catalogue, for the tool list it was made
    // from: a registered tool's name does not change, nor does its description
    // unless it says it varies (those are read again for each catalogue). It holds
    // the list, so no address in it is reused by another tool.
    struct Builtin {
        ToolList tools;
        std::vector<std::string> always_offered;
        std::vector<DeferredTool> deferred;
        // The places in `deferred` of the tools whose description varies.
        std::vector<std::pair<std::size_t, ToolRef>> varying;
    };
    std::mutex builtin_mu;
    std::shared_ptr<const Builtin> builtin;
    // An offer made ahead and what it was made from; the pointers keep their
    // objects, so a new catalogue or name list never has an old one's address.
    struct Prepared {
        std::string chat_id;
        std::shared_ptr<const ToolCatalog> catalog;
        SortedNames names;
        Names activated;
        Offer offer;
    };
    dao::ShardedMap<std::shared_ptr<const Prepared>> offers;

    std::shared_ptr<const Builtin> builtin_of(const ToolList& tools);
};

// Only the last list is remembered, so requests alternating between two lists rebuild each time.
// The build runs outside the lock; two threads may both build, each returns a usable result, and
// the later store is kept.
std::shared_ptr<const ToolActivationStore::State::Builtin> ToolActivationStore::State::builtin_of(const ToolList& tools) {
    {
        std::lock_guard lock(builtin_mu);
        if (builtin && builtin->tools == tools) return builtin;
    }
    auto made = std::make_shared<Builtin>();
    made->tools = tools;
    for (const auto& tool : tools) {
        if (!tool->serves(0)) continue;
        // Name and description only: the shared schema is not copied.
        auto built = tool->as_kiln_tool(nullptr);
        if (tool->deferred()) {
            // Recorded before the push, when size() is still the index the new entry will get: 0
            // for the first deferred tool.
            if (tool->description_varies()) made->varying.emplace_back(made->deferred.size(), tool);
            made->deferred.push_back(DeferredTool::make(built.name(), built.description()));
        } else {
            made->always_offered.push_back(built.name());
        }
    }
    std::lock_guard lock(builtin_mu);
    builtin = made;
    return made;
}

// A store without lookups can still bind handles and record activations, but catalog returns null
// and sync_handle leaves the server's tools alone.
ToolActivationStore::ToolActivationStore() : state_(std::make_shared<State>()) {}

ToolActivationStore::ToolActivationStore(RequestTools request_tools, McpResolver mcp, DonePushResolver done)
    : ToolActivationStore() {
    state_->request_tools = std::move(request_tools);
    state_->mcp = std::move(mcp);
    state_->done = std::move(done);
}

// Built once per request and then served from the map until forgotten. Null means that the
// request's tools are unknown or the pool is unavailable; nothing is stored then, so the next call
// tries again.
std::shared_ptr<const ToolCatalog> ToolActivationStore::catalog(const std::string& req_id) const {
    if (auto built = state_->catalogs.get(req_id)) return *built;
    if (!state_->request_tools) return nullptr;
    auto tools = state_->request_tools(req_id);
    if (!tools) return nullptr;
    auto catalog = std::make_shared<ToolCatalog>();
    {
        const auto builtin = state_->builtin_of(*tools);
        // Copied, since the cached half is shared between requests while this catalogue gets fresh
        // descriptions and MCP entries of its own.
        catalog->always_offered = builtin->always_offered;
        catalog->deferred = builtin->deferred;
        for (const auto& [at, tool] : builtin->varying) {
            auto built = tool->as_kiln_tool(nullptr);
            catalog->deferred[at] = DeferredTool::make(built.name(), built.description());
        }
    }
    tools.reset();
    auto pool = resolve(state_->mcp, "McpClientPool", "本轮不构建工具目录", req_id);
    if (!pool) return nullptr;
    const auto& offered = catalog->always_offered;
    for (auto& tool : pool->collect_kiln_tools()) {
        // A built-in tool that is always offered wins over an MCP tool of the same name.
        if (std::find(offered.begin(), offered.end(), tool.name()) != offered.end()) continue;
        catalog->deferred.push_back(DeferredTool::make(tool.name(), tool.description()));
    }
    state_->catalogs.put(req_id, catalog);
    return catalog;
}

std::vector<std::string> ToolActivationStore::handle_names(const std::string& req_id) const {
    auto names = state_->handle_tool_names.get(req_id);
    return names ? **names : std::vector<std::string>{};
}

// Returns a copy taken under the lock, empty for a chat with no activations.
Names ToolActivationStore::activated(const std::string& chat_id) const {
    auto set = state_->activations.get(chat_id);
    if (!set) return {};
    std::lock_guard lock((*set)->mu);
    return (*set)->names;
}

// Names are merged into the chat's set without a check against the catalogue, and duplicates
// collapse. A name that is new to the set makes the chat's prepared offers stale; repeating known
// ones does not.
void ToolActivationStore::activate(const std::string& chat_id, const std::vector<std::string>& names) const {
    auto set = state_->activations.get_or_insert(chat_id, [] { return std::make_shared<State::Activated>(); });
    {
        std::lock_guard lock(set->mu);
        set->names.insert(names.begin(), names.end());
    }
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
    spdlog::info("[ai] 激活延迟工具 chat_id={} names=[{}]", chat_id, fmt::join(quoted, ", "));
}

void ToolActivationStore::prepare_offer(const std::string& req_id, const std::string& chat_id,
                                        const OfferOf& make) const {
    auto catalog = state_->catalogs.get(req_id);
    auto names = state_->handle_tool_names.get(req_id);
    // Needs both a built catalogue and a bound handle; otherwise nothing is prepared and any
    // earlier offer stays in place.
    if (!catalog || !names) return;
    auto made = std::make_shared<State::Prepared>();
    made->chat_id = chat_id;
    made->catalog = std::move(*catalog);
    made->names = std::move(*names);
    // The snapshot is taken before make runs and is the very set make receives, so an activation
    // arriving meanwhile shows up as a difference in prepared_offer.
    made->activated = ToolActivationStore::activated(chat_id);
    made->offer = make(*made->catalog, *made->names, made->activated);
    state_->offers.put(req_id, std::move(made));
}

std::optional<ToolActivationStore::Offer> ToolActivationStore::prepared_offer(const std::string& req_id,
                                                                             const std::string& chat_id) const {
    auto kept = state_->offers.get(req_id);
    if (!kept) return std::nullopt;
    const State::Prepared& p = **kept;
    if (p.chat_id != chat_id) return std::nullopt;
    auto catalog = state_->catalogs.get(req_id);
    auto names = state_->handle_tool_names.get(req_id);
    // Compared by address, not content: a sync that puts a new list makes the offer stale even if
    // the names are the same.
    if (!catalog || catalog->get() != p.catalog.get() || !names || names->get() != p.names.get()) return std::nullopt;
    auto set = state_->activations.get(chat_id);
    if (set) {
        std::lock_guard lock((*set)->mu);
        // An offer made with {a} is refused once b is activated, as {a, b} differs from {a}.
        if ((*set)->names != p.activated) return std::nullopt;
    } else if (!p.activated.empty()) {
        return std::nullopt;
    }
    return p.offer;
}

// Clears each map keyed by request id; a new one added to State must be removed here too, or its
// entries outlive the request. Activations stay, as they belong to the chat.
void ToolActivationStore::forget_req(const std::string& req_id) const {
    state_->offers.remove(req_id);
    state_->catalogs.remove(req_id);
    state_->handles.remove(req_id);
    state_->handle_tool_names.remove(req_id);
    state_->mcp_tool_names.remove(req_id);
    state_->builtin_tool_names.remove(req_id);
}

void ToolActivationStore::forget_chat(const std::string& chat_id) const { state_->activations.remove(chat_id); }

// The offer goes too, since it was made from this catalogue and keeps it alive. The handle and its
// names remain.
void ToolActivationStore::forget_catalog(const std::string& req_id) const {
    state_->offers.remove(req_id);
    state_->catalogs.remove(req_id);
}

ka::ToolServerHandle ToolActivationStore::bind_handle(const std::string& req_id, std::vector<ka::DynamicTool> tools,
                                                      Names builtin_names) const {
    // Checked here as well as in the other overload, to skip wrapping tools that would be dropped.
    if (auto bound = state_->handles.get(req_id)) return *bound;
    SharedTools shared;
    shared.reserve(tools.size());
    for (auto& t : tools) shared.push_back(std::make_shared<const ka::DynamicTool>(std::move(t)));
    return bind_handle(req_id, shared, std::make_shared<const Names>(std::move(builtin_names)));
}

// The first bind of a request wins: later calls get the same handle and their tools are ignored.
// builtin_names must not be null, as it is dereferenced below.
ka::ToolServerHandle ToolActivationStore::bind_handle(const std::string& req_id, const SharedTools& tools,
                                                      std::shared_ptr<const Names> builtin_names) const {
    if (auto bound = state_->handles.get(req_id)) return *bound;
    ka::ToolServer server;
    server.reserve(tools.size());
    // Sorted and unique as views, each name copied once.
    std::vector<std::string_view> all, mcp;
    all.reserve(tools.size());
    for (const auto& t : tools) {
        all.push_back(t->name_view());
        server.tool(t);
    }
    std::sort(all.begin(), all.end(), name_less);
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Both ranges must follow the same order, and the set's std::string order equals name_less.
    // With all = {fetch, read, search} and built-ins {read}, the MCP names are {fetch, search}.
    std::set_difference(all.begin(), all.end(), builtin_names->begin(), builtin_names->end(), std::back_inserter(mcp),
                        name_less);
    ka::ToolServerHandle handle = std::move(server).run();
    state_->handles.put(req_id, handle);
    state_->handle_tool_names.put(req_id, std::make_shared<const std::vector<std::string>>(all.begin(), all.end()));
    state_->mcp_tool_names.put(req_id, std::make_shared<const std::vector<std::string>>(mcp.begin(), mcp.end()));
    // Stored last: sync_handle returns early until these are present, so it does not work with a
    // half-recorded bind.
    state_->builtin_tool_names.put(req_id, std::move(builtin_names));
    return handle;
}

std::optional<ka::ToolServerHandle> ToolActivationStore::handle(const std::string& req_id) const {
    return state_->handles.get(req_id);
}

// No value means no handle was bound; an empty set means one was bound without built-in names.
std::optional<Names> ToolActivationStore::builtin_names(const std::string& req_id) const {
    auto names = state_->builtin_tool_names.get(req_id);
    if (!names) return std::nullopt;
    return **names;
}

// Replaces the MCP part of a running server. If the handle, the pool or the done push is missing
// it returns before any change, so the server keeps its present tools.
boost::asio::awaitable<void> ToolActivationStore::sync_handle(std::string req_id) const {
    auto handle = state_->handles.get(req_id);
    if (!handle) co_return;
    auto builtin = state_->builtin_tool_names.get(req_id);
    if (!builtin) co_return;
    auto pool = resolve(state_->mcp, "McpClientPool", "不同步工具表", req_id);
    if (!pool) co_return;
    DonePushRef done = resolve(state_->done, "ToolCallDonePush", "不同步工具表", req_id);
    if (!done) co_return;
    auto old_mcp = state_->mcp_tool_names.get(req_id);
    if (!old_mcp) co_return;
    auto tools = ToolBaseCollect::collect_mcp(*pool, **builtin, done);
    // Sorted as views, copied once in order; then every tool in one add.
    std::vector<std::string_view> listed;
    listed.reserve(tools.size());
    for (const auto& tool : tools) listed.push_back(tool.name_view());
    std::sort(listed.begin(), listed.end(), name_less);
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    // The names are copied while the tools still own them; the views in listed are cleared before
    // the tools are moved away.
    auto fresh = std::make_shared<std::vector<std::string>>(listed.begin(), listed.end());
    listed.clear();
    handle->add_dynamic_tools(std::move(tools));
    std::vector<std::string> gone;
    // With old names {a, b, c} and fresh {b, c, d}, only a is removed from the server.
    for (const auto& name : **old_mcp) {
        if (!has_name(*fresh, name)) gone.push_back(name);
    }
    if (!gone.empty()) handle->remove_tools(gone);
    auto all = std::make_shared<std::vector<std::string>>();
    all->reserve((*builtin)->size() + fresh->size());
    // Both inputs are sorted, so the union is too, as has_name and later syncs need.
    std::set_union((*builtin)->begin(), (*builtin)->end(), fresh->begin(), fresh->end(), std::back_inserter(*all));
    state_->handle_tool_names.put(req_id, std::move(all));
    state_->mcp_tool_names.put(req_id, std::move(fresh));
}

boost::asio::awaitable<void> ToolActivationStore::refresh_mcp(std::string req_id) const {
    co_await sync_handle(req_id);
    // Runs even when the sync returned early, so the next catalog call reads the pool again.
    forget_catalog(req_id);
}

namespace {
// Looked up at each use: the pool and the done push sit above the store.
template <class T>
std::function<std::shared_ptr<const T>()> lazy(AppRegistry& app, const char* type) {
    // Holds the registry by address, so the registry must outlive the function. The throw for a
    // missing component ends as a warning in resolve.
    return [reg = &app, type] {
        auto found = reg->get<T>();
        if (!found) throw Error(fmt::format("{} component not exists in registry", type));
        return std::shared_ptr<const T>(std::move(found));
    };
}
}  // namespace

VELMORA_COMPONENT(ToolActivationStore, 200, [](AppRegistry& app) {
    std::shared_ptr<const ChatSessionCacheManager> sessions = app.require<ChatSessionCacheManager>();
    auto request_tools = [sessions](const std::string& req_id) -> std::optional<ToolList> {
        auto entry = sessions->get(req_id);
        // An unknown request yields no list, which makes catalog return null.
        if (!entry) return std::nullopt;
        return entry->tools;
    };
    auto store = std::make_shared<ToolActivationStore>(
        std::move(request_tools), lazy<McpToolSource>(app, "McpToolSource"), lazy<ToolCallDonePush>(app, "ToolCallDonePush"));
    // The release callback holds the store weakly, so it does not keep it alive and does nothing
    // once the store is gone.
    std::weak_ptr<ToolActivationStore> weak = store;
    ChatReleaseList::add([weak](const std::string& chat_id) {
        if (auto s = weak.lock()) s->forget_chat(chat_id);
    });
    return store;
});

}  // namespace velmora
