/*
 * Takes a tool call from name and argument text to an outcome, and keeps the registries where
 * tools are looked up. A ToolServer is filled first; run then moves its set and indexes into state
 * that copies of the handle share under one lock. Each turn takes a snapshot from that state,
 * which holds its own references to the tools. dispatch_tool runs a tool already looked up on a
 * copy of the caller's context, and ToolSet::execute joins lookup, dispatch and handing back the
 * result. Argument and tool errors travel as a ToolOutcome, whereas a failed index search throws
 * CompletionError.
 */
#include "kiln/agent/tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/when_all.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_agent {

namespace log = kiln_core::log;
using kiln_core::CompletionError;

// Copies deeply: each value is cloned through clone_box, so the two maps share nothing. Copying a
// map that was never filled leaves this one absent too, and present() stays false.
TypeMap::TypeMap(const TypeMap& other) {
    if (!other.map_) return;
    map_ = std::make_unique<Map>();
    for (const auto& [k, v] : *other.map_) map_->emplace(k, v->clone_box());
}
TypeMap& TypeMap::operator=(const TypeMap& other) {
    // The copy is completed before it is moved in, so a clone that throws leaves this map as it
    // was.
    if (this != &other) *this = TypeMap(other);
    return *this;
}

MissingToolContext::MissingToolContext(std::string type_name)
    : Error("required tool context value of type `" + type_name + "` was not found") {}

// The values are cloned, so what a tool inserts during its call does not reach the caller's own
// values.
ToolContext ToolContext::for_dispatch() const {
    ToolContext c;
    c.values = values;
    return c;
}

const std::vector<ToolResultContent>& ToolOutcome::model_content() const {
    // The presence of error decides, not kind, so a denied outcome also answers with its error's
    // feedback. Output parts are returned by reference and last only as long as this outcome.
    if (error) return error->model_feedback().parts;
    return output.parts;
}

std::string_view ToolOutcome::word() const {
    switch (kind) {
        case Kind::Success: return "success";
        case Kind::Error: return "error";
        case Kind::Denied: return "denied";
        case Kind::Skipped: return "skipped";
    }
    // Reached only by a value outside the enumerators. Having no default case lets compilers warn
    // when a new kind is not handled above.
    return "error";
}

// Only the dispatch result goes back; other values the tool put into its context are dropped with
// the dispatch. Both members are moved out, so the dispatch is spent afterwards.
ToolOutcome ToolDispatch::publish_to(ToolContext& caller) && {
    caller.dispatch_result = std::move(context.dispatch_result);
    return std::move(result);
}

// ---- tools

DynamicTool::DynamicTool(std::string name, std::string description, Value parameters, Executor executor)
    : DynamicTool(std::move(name), std::move(description), std::make_shared<const Value>(std::move(parameters)),
                  std::move(executor)) {}

DynamicTool::DynamicTool(std::string name, std::string description, Schema parameters, Executor executor)
    : DynamicTool(std::move(name), std::move(description), std::move(parameters),
                  std::make_shared<const Executor>(std::move(executor)), nullptr) {}

// The other constructors and over_text end up here, each passing one executor and leaving the
// other null. A null schema becomes a default Value, so parameters() can dereference it without a
// check.
DynamicTool::DynamicTool(std::string name, std::string description, Schema parameters,
                         std::shared_ptr<const Executor> executor, std::shared_ptr<const TextExecutor> text_executor)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(parameters ? std::move(parameters) : std::make_shared<const Value>()),
      executor_(std::move(executor)),
      text_executor_(std::move(text_executor)) {}

DynamicTool DynamicTool::over_text(std::string name, std::string description, Schema parameters,
                                   TextExecutor executor) {
    return over_text(std::move(name), std::move(description), std::move(parameters),
                     std::make_shared<const TextExecutor>(std::move(executor)));
}

DynamicTool DynamicTool::over_text(std::string name, std::string description, Schema parameters,
                                   std::shared_ptr<const TextExecutor> executor) {
    // The null executor is never called, because execute tries text_executor_ first.
    return DynamicTool(std::move(name), std::move(description), std::move(parameters), nullptr, std::move(executor));
}

// Over text, no frame of its own: the executor's awaitable is the call.
asio::awaitable<ToolOutcome> DynamicTool::execute(std::string args, ToolContext& ctx) const {
    if (text_executor_) return (*text_executor_)(std::move(args), ctx);
    return execute_parsed(std::move(args), ctx);
}

// args is taken by value so the coroutine frame owns it across suspensions. ctx is a reference and
// must outlive the awaited call.
asio::awaitable<ToolOutcome> DynamicTool::execute_parsed(std::string args, ToolContext& ctx) const {
    Value parsed;
    try {
        parsed = Value::parse(args);
    } catch (const std::exception& e) {
        auto source = std::make_shared<const Error>(e.what());
        // Arguments that do not parse end the call before the executor is reached. The parser's
        // message goes into the error text and is also attached as its source.
        co_return ToolOutcome::failed(
            ToolExecutionError(ToolErrorKind::InvalidArgs, std::string("failed to parse tool arguments: ") + e.what())
                .with_source(source));
    }
    std::optional<ToolOutcome> failure;
    try {
        co_return co_await (*executor_)(std::move(parsed), ctx);
    } catch (const ToolExecutionError& e) {
        failure = detail::outcome_of(e);
    } catch (const std::exception& e) {
        failure = detail::outcome_of_failure(e);
    }
    // A success has already returned inside the try, so failure is set whenever this line is
    // reached.
    co_return std::move(*failure);
}

namespace detail {
ToolOutput to_output(std::string s) { return kiln_core::into_tool_output(std::move(s)); }
ToolOutput to_output(Value v) { return kiln_core::into_tool_output(std::move(v)); }
ToolOutput to_output(ToolOutput o) { return o; }
ToolOutcome outcome_of(const ToolExecutionError& e) { return ToolOutcome::failed(e); }
ToolOutcome outcome_of_failure(const std::exception& e) {
    return ToolOutcome::failed(ToolExecutionError::from_error(std::make_shared<const Error>(e.what())));
}
}  // namespace detail

// ---- the set

ToolSet ToolSet::from_dynamic_tools(std::vector<DynamicTool> tools) {
    ToolSet set;
    set.add_dynamic_tools(std::move(tools));
    return set;
}

std::string ToolSet::insert(std::shared_ptr<const ErasedTool> tool) {
    // The name is read before the tool is moved into the registration.
    std::string name = tool->name();
    insert_registration(name, ToolRegistration{RegisteredTool{std::move(tool), 0}, true});
    return name;
}

void ToolSet::add(std::shared_ptr<const ErasedTool> tool) {
    std::string name = tool->name();
    insert_registration(std::move(name), ToolRegistration{RegisteredTool{std::move(tool), 0}, true});
}

void ToolSet::reserve(std::size_t n) {
    // Entries and index grow together, so room is made in both.
    entries_.reserve(n);
    index_.reserve(n);
}

std::string ToolSet::add_dynamic_tool(DynamicTool tool) {
    return insert(std::make_shared<const DynamicTool>(std::move(tool)));
}

void ToolSet::add_dynamic_tools(std::vector<DynamicTool> tools) {
    // This is an upper bound: a tool whose name is already present replaces its entry and takes no
    // new slot.
    reserve(entries_.size() + tools.size());
    for (auto& t : tools) add(std::make_shared<const DynamicTool>(std::move(t)));
}

// Adds a registration or replaces the one of the same name in place, so its position and its index
// entry stay valid.
void ToolSet::insert_registration(std::string name, ToolRegistration reg) {
    if (auto it = index_.find(name); it != index_.end()) {
        auto& slot = entries_[it->second].second;
        // The flag only ever goes from false to true on replacement: a tool always offered before
        // stays so even if the new registration says false.
        reg.always_offered = reg.always_offered || slot.always_offered;
        slot = std::move(reg);
        log::event(log::Level::Warn, "kiln_agent::tool", "replacing an existing tool registration", {{"tool_name", name}});
        return;
    }
    // The index is written first: size() is still the position the entry will take, and name is
    // moved away on the next line.
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(reg));
}

void ToolSet::delete_tool(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Erasing shifts every later entry down. After b is deleted from a, b, c, the index would
    // still give 2 for c, which now sits at 1.
    reindex();
}

// Names not in the set are ignored, and the remaining entries keep their order.
void ToolSet::delete_tools(const std::vector<std::string>& names) {
    const auto gone = std::erase_if(entries_, [&](const auto& entry) {
        return std::find(names.begin(), names.end(), entry.first) != names.end();
    });
    if (gone > 0) reindex();
}

void ToolSet::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

std::optional<RegisteredTool> ToolSet::get(std::string_view name) const {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return std::nullopt;
    // Returns a copy that shares ownership of the tool, so a call can go on after the tool is
    // deleted from the set.
    return entries_[it->second].second.tool;
}

asio::awaitable<ToolOutcome> ToolSet::execute(std::string name, std::string args, ToolContext& ctx) const {
    // Drops the previous call's result up front, so it cannot be read from ctx while this call
    // runs.
    ctx.clear_dispatch_result();
    // Looked up in its own statement because name is moved into the dispatch call, and the order
    // in which arguments are evaluated is not fixed.
    auto found = get(name);
    ToolDispatch d = co_await dispatch_tool(std::move(found), std::move(name), std::move(args), ctx);
    co_return std::move(d).publish_to(ctx);
}

std::optional<RegisteredTool> ToolRegistrySnapshot::get(std::string_view name) const {
    for (const auto& [n, t] : tools) {
        if (n == name) return t;
    }
    return std::nullopt;
}

// found is held by value, which keeps the tool alive until the call ends. The tool writes its
// dispatch result into d.context, and handing that to the caller is left to publish_to.
asio::awaitable<ToolDispatch> dispatch_tool(std::optional<RegisteredTool> found, std::string name, std::string args,
                                            const ToolContext& caller) {
    ToolDispatch d{ToolOutcome{}, caller.for_dispatch()};
    if (!found) {
        // The error carries two wordings, one as its message and a shorter one for the model to
        // read.
        d.result = ToolOutcome::failed(ToolExecutionError::not_found("no tool named `" + name + "` is registered")
                                           .with_model_feedback("tool `" + name + "` not found"));
        co_return d;
    }
    // The check comes first so that the arguments, which may be long, are not joined into a
    // message nobody logs.
    if (log::enabled(log::Level::Debug, "kiln")) {
        log::event(log::Level::Debug, "kiln", "calling tool with args:\n" + args, {{"tool_name", name}});
    }
    d.result = co_await found->tool->execute(std::move(args), d.context);
    co_return d;
}

// ---- the server

namespace {
constexpr std::string_view kServerTarget = "kiln_agent::tool::server";

// Parameters by value: the frame owns them while the search runs.
asio::awaitable<void> search_index(std::shared_ptr<const ToolIndex> index, std::string text, std::size_t count,
                                   std::vector<std::string>& out) {
    out = co_await index->top_n(std::move(text), count);
}
}

void ToolServerState::retire_disconnected_tools() {
    // Names are copied out first, since deleting during the loop would invalidate the entries
    // being walked.
    std::vector<std::string> gone;
    for (const auto& [name, reg] : tools.entries()) {
        if (!reg.tool.tool->is_live()) gone.push_back(name);
    }
    tools.delete_tools(gone);
    for (const auto& name : gone) {
        // What is stored in side under the tool's name goes with the tool.
        side.erase(name);
        log::event(log::Level::Debug, kServerTarget, "retired disconnected MCP tool registration", {{"tool_name", name}});
    }
}

// Found tools come first in search order, then the always-offered ones in set order, each name
// once. With a, b, c always offered and b, x requested, where x is not registered, the result is
// b, a, c.
ToolRegistrySnapshot ToolServerState::snapshot_registered_tools(const std::vector<std::string>& requested,
                                                               const std::vector<std::string>* keep) const {
    ToolRegistrySnapshot snap;
    const std::size_t most = requested.size() + tools.entries().size();
    snap.definitions.reserve(most);
    snap.tools.reserve(most);
    if (keep) snap.offered.reserve(most);
    // A tool left out is not copied: its description can be long.
    std::vector<std::string_view> kept;
    if (keep) {
        kept.assign(keep->begin(), keep->end());
        // binary_search in take needs sorted names. The sorting is done on views, so the caller's
        // list keeps its order.
        std::sort(kept.begin(), kept.end());
    }
    auto take = [&](const std::string& name, const RegisteredTool& tool) {
        if (keep) {
            // The name is recorded before the filter, so offered also lists tools that keep leaves
            // out.
            snap.offered.push_back(name);
            if (!std::binary_search(kept.begin(), kept.end(), std::string_view(name))) return;
        }
        snap.definitions.push_back({name, tool.tool->description(), tool.tool->shared_parameters()});
        snap.tools.emplace_back(name, tool);
    };
    // The set's names are unique: only a name the search found can come twice.
    std::vector<std::string_view> searched;
    auto repeated = [&](const std::string& name) {
        if (std::find(searched.begin(), searched.end(), name) == searched.end()) return false;
        log::event(log::Level::Debug, kServerTarget, "dropping duplicate tool definition from the request",
                   {{"tool_name", name}});
        return true;
    };
    for (const auto& n : requested) {
        if (repeated(n)) continue;
        auto t = tools.get(n);
        if (!t) {
            log::event(log::Level::Warn, kServerTarget, "Tool implementation not found in toolset: " + n);
            continue;
        }
        // Only names that resolved are remembered. The views point into requested, which outlives
        // them.
        searched.push_back(n);
        take(n, *t);
    }
    for (const auto& [name, reg] : tools.entries()) {
        // The flag is tested first, so a found tool that is not always offered is not logged as a
        // duplicate.
        if (reg.always_offered && !repeated(name)) take(name, reg.tool);
    }
    return snap;
}

// Changes take the lock exclusively. The handle must come from ToolServer::run, because a
// default-constructed one has no shared_ to lock.
void ToolServerHandle::add_dynamic_tool(DynamicTool tool) {
    std::unique_lock lk(shared_->lock);
    shared_->state.tools.add_dynamic_tool(std::move(tool));
}
void ToolServerHandle::add_dynamic_tools(std::vector<DynamicTool> tools) {
    // One lock for the whole batch means a snapshot sees either none or all of these tools.
    std::unique_lock lk(shared_->lock);
    shared_->state.tools.add_dynamic_tools(std::move(tools));
}
void ToolServerHandle::register_tool(std::shared_ptr<const ErasedTool> tool) {
    std::unique_lock lk(shared_->lock);
    shared_->state.tools.insert(std::move(tool));
}
void ToolServerHandle::remove_tool(const std::string& name) {
    std::unique_lock lk(shared_->lock);
    shared_->state.tools.delete_tool(name);
}
void ToolServerHandle::remove_tools(const std::vector<std::string>& names) {
    std::unique_lock lk(shared_->lock);
    shared_->state.tools.delete_tools(names);
}

std::vector<ToolDefinition> ToolServerHandle::definitions() const {
    std::shared_lock lk(shared_->lock);
    std::vector<ToolDefinition> out;
    // Lists every registered tool, whether always offered or not, and retires none.
    for (const auto& [name, reg] : shared_->state.tools.entries()) {
        out.push_back({name, reg.tool.tool->description(), reg.tool.tool->shared_parameters()});
    }
    return out;
}

asio::awaitable<ToolRegistrySnapshot> ToolServerHandle::snapshot_tool_defs(std::optional<std::string> retrieval_text,
                                                                           const std::vector<std::string>* keep) const {
    std::vector<std::pair<std::size_t, std::shared_ptr<const ToolIndex>>> indexes;
    {
        std::shared_lock lk(shared_->lock);
        // The indexes are copied so the searches can run without the lock; the shared pointers
        // keep them alive meanwhile.
        indexes = shared_->state.indexes;
    }
    std::vector<std::string> found;
    // Without a text or an index nothing is searched, and the snapshot holds only always-offered
    // tools.
    if (retrieval_text && !indexes.empty()) {
        // One search per index, all at once; names collected in index order.
        // Each search writes into this frame, so a cancel waits for all.
        std::vector<std::vector<std::string>> names(indexes.size());
        std::vector<asio::awaitable<void>> searches;
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            // names already has its full size, so the reference each search writes through stays
            // valid.
            searches.push_back(search_index(indexes[i].second, *retrieval_text, indexes[i].first, names[i]));
        }
        const auto failures = co_await when_all_on_one_strand(std::move(searches));
        // One failed search fails the whole snapshot, and names found by the others are discarded.
        if (!failures.empty()) throw CompletionError::request("Failed to get tool definitions");
        for (auto& n : names) found.insert(found.end(), n.begin(), n.end());
    }
    // Exclusive because retiring changes the set, and nothing suspends while it is held. A tool
    // removed during the searches is skipped by the selection with a warning.
    std::unique_lock lk(shared_->lock);
    shared_->state.retire_disconnected_tools();
    co_return shared_->state.snapshot_registered_tools(found, keep);
}

ToolServer& ToolServer::dynamic_tool(DynamicTool tool) {
    tools_.add_dynamic_tool(std::move(tool));
    return *this;
}
ToolServer& ToolServer::dynamic_tools(std::vector<DynamicTool> tools) {
    tools_.add_dynamic_tools(std::move(tools));
    return *this;
}
ToolServer& ToolServer::tool(std::shared_ptr<const ErasedTool> tool) {
    tools_.add(std::move(tool));
    return *this;
}
ToolServer& ToolServer::reserve(std::size_t n) {
    tools_.reserve(n);
    return *this;
}
// count is the most names this index is asked for in each search.
ToolServer& ToolServer::tool_index(std::size_t count, std::shared_ptr<const ToolIndex> index) {
    indexes_.emplace_back(count, std::move(index));
    return *this;
}
// Moves the set and indexes into the shared state, so the builder is spent. Later changes go
// through the handle, and its copies see them too.
ToolServerHandle ToolServer::run() && {
    ToolServerHandle h;
    h.shared_ = std::make_shared<ToolServerHandle::Shared>();
    h.shared_->state.indexes = std::move(indexes_);
    h.shared_->state.tools = std::move(tools_);
    return h;
}

}  // namespace velmora::kiln_agent
