// The tool layer of the run driver: the per-call context, the outcome of a
// call, the erased tool contract with its typed and dynamic forms, the
// name-keyed tool set, and the tool server whose registry every model turn
// takes a snapshot of.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/completion/request.hpp"
#include "kiln/core/tool.hpp"

namespace velmora::kiln_agent {

namespace asio = boost::asio;
using json::Value;
using kiln_core::ToolDefinition;
using kiln_core::ToolErrorKind;
using kiln_core::ToolExecutionError;
using kiln_core::ToolOutput;
using kiln_core::ToolResultContent;

// ---- typed values by type

class AnyClone {
public:
    virtual ~AnyClone() = default;
    virtual std::unique_ptr<AnyClone> clone_box() const = 0;
    virtual const std::type_info& type() const noexcept = 0;
    virtual std::string type_name() const = 0;
};

template <class T>
class AnyCloneOf final : public AnyClone {
public:
    explicit AnyCloneOf(T v) : value(std::move(v)) {}
    std::unique_ptr<AnyClone> clone_box() const override { return std::make_unique<AnyCloneOf<T>>(value); }
    const std::type_info& type() const noexcept override { return typeid(T); }
    std::string type_name() const override { return typeid(T).name(); }
    T value;
};

// At most one value per type; absent until the first insert.
class TypeMap {
public:
    TypeMap() = default;
    TypeMap(const TypeMap& other);
    TypeMap& operator=(const TypeMap& other);
    TypeMap(TypeMap&&) noexcept = default;
    TypeMap& operator=(TypeMap&&) noexcept = default;

    template <class T>
    std::optional<T> insert(T value) {
        if (!map_) map_ = std::make_unique<Map>();
        auto& slot = (*map_)[std::type_index(typeid(T))];
        std::optional<T> old;
        if (slot) old = std::move(static_cast<AnyCloneOf<T>&>(*slot).value);
        slot = std::make_unique<AnyCloneOf<T>>(std::move(value));
        return old;
    }
    template <class T>
    const T* get() const {
        if (!map_) return nullptr;
        auto it = map_->find(std::type_index(typeid(T)));
        return it == map_->end() ? nullptr : &static_cast<const AnyCloneOf<T>&>(*it->second).value;
    }
    bool present() const noexcept { return map_ != nullptr; }
    std::size_t size() const noexcept { return map_ ? map_->size() : 0; }

private:
    using Map = std::unordered_map<std::type_index, std::unique_ptr<AnyClone>>;
    std::unique_ptr<Map> map_;
};

// "required tool context value of type `{}` was not found"
class MissingToolContext : public Error {
public:
    explicit MissingToolContext(std::string type_name);
};

struct ToolContext {
    TypeMap values;
    TypeMap dispatch_result;

    template <class T>
    std::optional<T> insert(T value) {
        return values.insert(std::move(value));
    }
    // A value the tool needs; throws MissingToolContext when absent.
    template <class T>
    const T& require() const {
        if (const T* v = values.get<T>()) return *v;
        throw MissingToolContext(typeid(T).name());
    }
    // The values copied, no dispatch result.
    ToolContext for_dispatch() const;
    void clear_dispatch_result() { dispatch_result = TypeMap(); }
};

// ---- the outcome of one call

struct ToolOutcome {
    enum class Kind : std::uint8_t { Success, Error, Denied, Skipped };
    Kind kind = Kind::Success;
    ToolOutput output;                        // Success, Skipped
    std::optional<ToolExecutionError> error;  // Error, Denied

    static ToolOutcome success(ToolOutput o) { return {Kind::Success, std::move(o), std::nullopt}; }
    static ToolOutcome skipped(ToolOutput o) { return {Kind::Skipped, std::move(o), std::nullopt}; }
    static ToolOutcome failed(ToolExecutionError e) { return {Kind::Error, {}, std::move(e)}; }
    static ToolOutcome denied(ToolExecutionError e) { return {Kind::Denied, {}, std::move(e)}; }
    // The output, or the error's model feedback.
    const std::vector<ToolResultContent>& model_content() const;
    std::string_view word() const;
};

struct ToolDispatch {
    ToolOutcome result;
    ToolContext context;
    // Hands the call's dispatch result to the caller's context and returns the outcome.
    ToolOutcome publish_to(ToolContext& caller) &&;
};

// ---- tools

class ErasedTool {
public:
    virtual ~ErasedTool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual Value parameters() const = 0;
    // The schema a request offers: a tool that keeps its schema hands out that
    // one, so requests offering the tool share it; by default a fresh copy.
    virtual std::shared_ptr<const Value> shared_parameters() const {
        return std::make_shared<const Value>(parameters());
    }
    virtual bool is_live() const { return true; }
    // Never throws: every failure is an outcome.
    virtual asio::awaitable<ToolOutcome> execute(std::string args, ToolContext& ctx) const = 0;
};

// Copies share the schema and the executor: a tool set is rebuilt for every
// request, and a server's tools are handed out again at each refresh.
class DynamicTool final : public ErasedTool {
public:
    using Executor = std::function<asio::awaitable<ToolOutcome>(Value args, ToolContext& ctx)>;
    using Schema = std::shared_ptr<const Value>;
    // Given the argument text as the model sent it, unparsed.
    using TextExecutor = std::function<asio::awaitable<ToolOutcome>(std::string args, ToolContext& ctx)>;
    DynamicTool(std::string name, std::string description, Value parameters, Executor executor);
    DynamicTool(std::string name, std::string description, Schema parameters, Executor executor);
    // For a wrapper whose inner tool parses the text itself: no parse here.
    // Its awaitable is handed on as it is, so it must never throw: a failure
    // is an outcome.
    static DynamicTool over_text(std::string name, std::string description, Schema parameters, TextExecutor executor);
    // The same with the executor held where the caller put it (never null).
    static DynamicTool over_text(std::string name, std::string description, Schema parameters,
                                 std::shared_ptr<const TextExecutor> executor);

    std::string name() const override { return name_; }
    std::string_view name_view() const noexcept { return name_; }
    std::string description() const override { return description_; }
    Value parameters() const override { return *parameters_; }
    std::shared_ptr<const Value> shared_parameters() const override { return parameters_; }
    const Schema& schema() const noexcept { return parameters_; }
    asio::awaitable<ToolOutcome> execute(std::string args, ToolContext& ctx) const override;
    ToolDefinition definition() const { return {name_, description_, parameters_}; }

private:
    DynamicTool(std::string name, std::string description, Schema parameters, std::shared_ptr<const Executor> executor,
                std::shared_ptr<const TextExecutor> text_executor);
    asio::awaitable<ToolOutcome> execute_parsed(std::string args, ToolContext& ctx) const;

    std::string name_;
    std::string description_;
    Schema parameters_;  // never null
    std::shared_ptr<const Executor> executor_;            // or
    std::shared_ptr<const TextExecutor> text_executor_;
};

// The argument record of a typed tool from the model's text; "null" reads as {}.
template <class Args>
Args parse_tool_args(std::string_view text) {
    try {
        return json::from_text<Args>(text);
    } catch (const std::exception& first) {
        if (utf8_util::trim(text) == "null") {
            try {
                return json::from_text<Args>("{}");
            } catch (const std::exception&) {
            }
        }
        auto source = std::make_shared<const Error>(first.what());
        throw ToolExecutionError(ToolErrorKind::InvalidArgs, std::string("failed to parse tool arguments: ") + first.what())
            .with_source(source);
    }
}

namespace detail {
ToolOutput to_output(std::string s);
ToolOutput to_output(Value v);
ToolOutput to_output(ToolOutput o);
template <class R>
ToolOutput to_output(const R& record) {
    return kiln_core::into_tool_output_record(record);
}
ToolOutcome outcome_of(const ToolExecutionError& e);
ToolOutcome outcome_of_failure(const std::exception& e);
}  // namespace detail

// A typed tool T (static `kName`, description(), parameters(), type `Args`,
// `call(Args, ToolContext&)` giving an output or throwing) as an erased tool.
template <class T>
class TypedTool final : public ErasedTool {
public:
    explicit TypedTool(T tool) : tool_(std::move(tool)) {}
    std::string name() const override { return std::string(T::kName); }
    std::string description() const override { return tool_.description(); }
    Value parameters() const override { return tool_.parameters(); }
    asio::awaitable<ToolOutcome> execute(std::string args, ToolContext& ctx) const override {
        typename T::Args parsed;
        try {
            parsed = parse_tool_args<typename T::Args>(args);
        } catch (const ToolExecutionError& e) {
            co_return detail::outcome_of(e);
        }
        std::optional<ToolOutcome> failure;
        try {
            auto out = co_await tool_.call(std::move(parsed), ctx);
            try {
                co_return ToolOutcome::success(detail::to_output(std::move(out)));
            } catch (const ToolExecutionError& e) {
                failure = detail::outcome_of(e);
            }
        } catch (const std::exception& e) {
            failure = detail::outcome_of_failure(e);
        }
        co_return std::move(*failure);
    }

private:
    T tool_;
};

struct RegisteredTool {
    std::shared_ptr<const ErasedTool> tool;
    std::uint8_t tag = 0;
};

struct ToolRegistration {
    RegisteredTool tool;
    bool always_offered = true;
};

// Insertion-ordered: a replaced entry keeps its place.
class ToolSet {
public:
    template <class T>
    static ToolSet from_tools(std::vector<T> tools) {
        ToolSet set;
        for (auto& t : tools) set.insert(std::make_shared<const TypedTool<T>>(std::move(t)));
        return set;
    }
    static ToolSet from_dynamic_tools(std::vector<DynamicTool> tools);

    std::string insert(std::shared_ptr<const ErasedTool> tool);
    // As `insert`, without the name back: it moves into the set uncopied.
    void add(std::shared_ptr<const ErasedTool> tool);
    // Room for `n` tools in all, made once before a set is filled.
    void reserve(std::size_t n);
    std::string add_dynamic_tool(DynamicTool tool);
    // As many `add_dynamic_tool` in order, with room made once.
    void add_dynamic_tools(std::vector<DynamicTool> tools);
    void insert_registration(std::string name, ToolRegistration reg);
    void delete_tool(const std::string& name);
    // As many `delete_tool`, with one pass and one reindex.
    void delete_tools(const std::vector<std::string>& names);
    std::optional<RegisteredTool> get(std::string_view name) const;
    const std::vector<std::pair<std::string, ToolRegistration>>& entries() const noexcept { return entries_; }

    // Runs one tool by name and publishes its dispatch result into `ctx`.
    asio::awaitable<ToolOutcome> execute(std::string name, std::string args, ToolContext& ctx) const;

private:
    void reindex();
    std::vector<std::pair<std::string, ToolRegistration>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The tools one model turn may reach, with their definitions.
struct ToolRegistrySnapshot {
    std::vector<ToolDefinition> definitions;
    std::vector<std::pair<std::string, RegisteredTool>> tools;
    // Taken with a list to keep: every name the turn offered, kept or not.
    std::vector<std::string> offered;
    std::optional<RegisteredTool> get(std::string_view name) const;
};

// The one route from a named call to a tool; never throws.
asio::awaitable<ToolDispatch> dispatch_tool(std::optional<RegisteredTool> found, std::string name, std::string args,
                                            const ToolContext& caller);

// ---- the tool server

// Dynamic tool search: names of tools that fit a text, best first.
class ToolIndex {
public:
    virtual ~ToolIndex() = default;
    virtual asio::awaitable<std::vector<std::string>> top_n(std::string text, std::size_t n) const = 0;
};

struct ToolServerState {
    std::vector<std::pair<std::size_t, std::shared_ptr<const ToolIndex>>> indexes;
    ToolSet tools;
    std::unordered_map<std::string, std::shared_ptr<void>> side;

    void retire_disconnected_tools();
    // With `keep`, only the tools it names are taken (and their names
    // listed among those offered).
    ToolRegistrySnapshot snapshot_registered_tools(const std::vector<std::string>& requested,
                                                   const std::vector<std::string>* keep = nullptr) const;
};

class ToolServerHandle {
public:
    ToolServerHandle() = default;
    void add_dynamic_tool(DynamicTool tool);
    // Under one lock, in order, as the same tools added one by one.
    void add_dynamic_tools(std::vector<DynamicTool> tools);
    void register_tool(std::shared_ptr<const ErasedTool> tool);
    void remove_tool(const std::string& name);
    void remove_tools(const std::vector<std::string>& names);
    // The per-turn snapshot: searches outside the lock, then retire and select under it.
    // Throws CompletionError "Failed to get tool definitions" when a search fails.
    // `keep`, when given, must outlive the call.
    asio::awaitable<ToolRegistrySnapshot> snapshot_tool_defs(std::optional<std::string> retrieval_text,
                                                             const std::vector<std::string>* keep = nullptr) const;
    std::vector<ToolDefinition> definitions() const;
    bool same_server(const ToolServerHandle& other) const noexcept { return shared_ == other.shared_; }

private:
    friend class ToolServer;
    struct Shared {
        mutable std::shared_mutex lock;  // held briefly, never across a suspension
        ToolServerState state;
    };
    std::shared_ptr<Shared> shared_;
};

class ToolServer {
public:
    ToolServer& dynamic_tool(DynamicTool tool);
    ToolServer& dynamic_tools(std::vector<DynamicTool> tools);
    // A tool held elsewhere too: the server shares it instead of a copy.
    ToolServer& tool(std::shared_ptr<const ErasedTool> tool);
    ToolServer& reserve(std::size_t n);
    ToolServer& tool_index(std::size_t count, std::shared_ptr<const ToolIndex> index);
    ToolServerHandle run() &&;

private:
    std::vector<std::pair<std::size_t, std::shared_ptr<const ToolIndex>>> indexes_;
    ToolSet tools_;
};

}  // namespace velmora::kiln_agent
