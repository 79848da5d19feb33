/*
 * Turns the agent's settings, an optional one-turn patch and the conversation into one model
 * request, or throws when the settings contradict the tools on offer. Effective values come first,
 * because the tool choice decides which names must be remembered and how structured output is
 * asked for. The tool snapshot then fixes the advertised names, and from these follow the output
 * mechanism, the system text and the set of names the model may call. The helpers hold the naming
 * and tool-choice rules and report a bad choice as text, which the builder throws.
 */
#include "kiln/agent/prepare.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_agent {

namespace log = kiln_core::log;

namespace {

constexpr std::string_view kNarrowingHint =
    " A per-turn `active_tools` allow-list narrowed the advertised tools this turn; set a compatible `tool_choice` in "
    "the same `RequestPatch`, or widen `active_tools`.";
constexpr std::string_view kDefaultOutputToolDescription =
    "Call this tool exactly once with your final answer when you are done. Its arguments are the structured result "
    "and must satisfy the output schema.";

[[noreturn]] void refuse(std::string text) { throw CompletionError::request(std::move(text)); }

// Specific counts as no, even if its list might name the output tool: this is asked before a name
// is picked, so there is nothing to compare yet. output_tool_callable does the check by name.
bool permits_tool_calls(const std::optional<ToolChoice>& c) {
    return !c || c->kind == ToolChoice::Kind::Auto || c->kind == ToolChoice::Kind::Required;
}

std::optional<std::string> retrieval_text(const Message& prompt, const std::vector<Message>& history) {
    if (auto t = prompt.rag_text()) return t;
    // Walks from newest to oldest: if the prompt has no text and the history holds "cats" then
    // "dogs", the search runs on "dogs".
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (auto t = it->rag_text()) return t;
    }
    return std::nullopt;
}

}  // namespace

bool output_tool_callable(const std::optional<ToolChoice>& choice, const std::string& name) {
    if (!choice) return true;
    switch (choice->kind) {
        case ToolChoice::Kind::Auto:
        case ToolChoice::Kind::Required:
            return true;
        case ToolChoice::Kind::None:
            return false;
        case ToolChoice::Kind::Specific:
            return std::find(choice->function_names.begin(), choice->function_names.end(), name) !=
                   choice->function_names.end();
    }
    return false;
}

std::string pick_output_tool_name(const NameSet& names) {
    if (!names.count("final_result")) return "final_result";
    // Ends at the first gap: with final_result and final_result_1 taken, the result is
    // final_result_2. A finite set cannot hold every number, so the loop needs no bound.
    for (std::uint64_t i = 1;; ++i) {
        std::string n = "final_result_" + std::to_string(i);
        if (!names.count(n)) return n;
    }
}

// The string alternative is a refusal, not a name. `available` holds real tools without the output
// tool; `unnarrowed` is the set before the per-turn allow-list and serves here just to decide
// whether the hint fits.
std::variant<NameSet, std::string> allowed_tool_names_for_choice(const NameSet& available,
                                                                 const std::optional<ToolChoice>& choice,
                                                                 const std::optional<std::string>& output_tool,
                                                                 const std::optional<NameSet>& unnarrowed) {
    if (!choice || choice->kind == ToolChoice::Kind::Auto) return available;
    switch (choice->kind) {
        case ToolChoice::Kind::None:
            return NameSet{};
        case ToolChoice::Kind::Required:
            // With no real tools but an output tool, Required can still be met, so the empty set
            // is returned and the caller adds the output name to it.
            if (!available.empty() || output_tool) return available;
            return "ToolChoice::Required forces the model to call a tool, but no tools are advertised this turn." +
                   std::string(unnarrowed && !unnarrowed->empty() ? kNarrowingHint : "");
        case ToolChoice::Kind::Specific: {
            if (choice->function_names.empty()) return std::string("ToolChoice::Specific requires at least one function name");
            std::vector<std::string> missing;
            bool hint = false;
            // Collects the missing names first, so one error lists them together. With available
            // {search}, output tool final_result and a request for [search, fetch], just fetch is
            // missing, and the hint is added if fetch was on offer before narrowing.
            for (const auto& n : choice->function_names) {
                if (available.count(n) || (output_tool && n == *output_tool)) continue;
                missing.push_back(n);
                if (unnarrowed && unnarrowed->count(n)) hint = true;
            }
            if (missing.empty()) return NameSet(choice->function_names.begin(), choice->function_names.end());
            std::vector<std::string> advertised(available.begin(), available.end());
            if (output_tool) advertised.push_back(*output_tool);
            return "ToolChoice::Specific requested tool names not advertised this turn: " + debug_list(missing) +
                   ". Advertised: " + debug_list(advertised) + "." + std::string(hint ? kNarrowingHint : "");
        }
        case ToolChoice::Kind::Auto:
            break;
    }
    return available;
}

asio::awaitable<PreparedCompletionRequest> build_prepared_completion_request(
    const AgentConfig& config, const ToolServerHandle& tools, ModelHandle model, Message prompt,
    std::vector<Message> history, std::optional<std::string> pinned_output_tool, std::optional<RequestPatch> patch) {
    // `p` is the caller's patch or an empty one, which spares null checks below; its history and
    // documents are moved out later. `config` and `tools` are references held across the co_await,
    // so the caller must keep both alive until the coroutine ends.
    RequestPatch empty;
    RequestPatch& p = patch ? *patch : empty;
    // 1. Effective values.
    std::optional<std::string> preamble = p.preamble ? p.preamble : config.preamble;
    std::optional<double> temperature = p.temperature ? p.temperature : config.temperature;
    std::optional<std::uint64_t> max_tokens = p.max_tokens ? p.max_tokens : config.max_tokens;
    std::optional<ToolChoice> tool_choice = p.tool_choice ? p.tool_choice : config.tool_choice;
    std::optional<Value> additional = config.additional_params;
    if (p.additional_params) {
        if (additional && additional->raw().is_object() && p.additional_params->raw().is_object()) {
            // A shallow merge in which patch keys replace whole values: config {a:1, b:{x:1}} with
            // patch {b:{y:2}} gives {a:1, b:{y:2}}. Unless both sides are objects, the patch
            // replaces the lot.
            for (auto& [k, v] : p.additional_params->raw().items()) additional->raw()[k] = v;
        } else {
            additional = p.additional_params;
        }
    }
    // 2-3. The registry of this turn.
    std::optional<std::string> search_text = retrieval_text(prompt, history);
    // 4. The per-turn allow-list: the snapshot takes only the tools it names.
    const std::vector<std::string>* keep = p.active_tools ? &*p.active_tools : nullptr;
    ToolRegistrySnapshot snap = co_await tools.snapshot_tool_defs(std::move(search_text), keep);
    const bool has_schema = config.output_schema.has_value();
    std::optional<NameSet> unnarrowed;
    if (p.active_tools) {
        // Views into snap.offered, which must stay unmodified while they are in use. Sorting them
        // is what makes the binary search valid.
        std::vector<std::string_view> names(snap.offered.begin(), snap.offered.end());
        std::sort(names.begin(), names.end());
        for (const auto& n : *p.active_tools) {
            if (!std::binary_search(names.begin(), names.end(), std::string_view(n))) {
                refuse("active_tools requested tool `" + n + "`, which is not available this turn");
            }
        }
        // Only the output tool's name and a forced choice's hints read the
        // names before narrowing.
        if (has_schema || (tool_choice && tool_choice->kind != ToolChoice::Kind::Auto)) {
            unnarrowed.emplace(names.begin(), names.end());
        }
    }
    // 5. Advertised tools: the request takes the definitions, the kept
    // registry needs only the tools to dispatch to.
    std::vector<ToolDefinition> defs = std::move(snap.definitions);
    // A moved-from vector has unspecified content, so it is emptied before the snapshot is shared
    // as the registry.
    snap.definitions.clear();
    NameSet available;
    for (const auto& d : defs) available.insert(d.name);
    // 6. The output mechanism.
    enum class Mech { Tool, Native, Prompted } mech = Mech::Native;
    std::optional<std::string> output_name;
    // Prefers the names from before narrowing: if a real final_result is hidden this turn, the
    // output tool becomes final_result_1 and will not clash when that tool is advertised again.
    auto new_name = [&] { return pick_output_tool_name(unnarrowed ? *unnarrowed : available); };
    // A pinned name beats output_mode, so the run keeps its output tool under the same name even
    // if this turn's tools or choice would select another mechanism.
    if (pinned_output_tool && has_schema) {
        mech = Mech::Tool;
        output_name = pinned_output_tool;
    } else if (has_schema) {
        switch (config.output_mode) {
            case OutputMode::Auto:
                // The tool route needs three things here: calls are permitted, the model does not
                // prefer a native schema, and at least one real tool is advertised. Otherwise
                // `mech` stays Native.
                if (permits_tool_calls(tool_choice) && !model->prefer_native_schema && !available.empty()) {
                    mech = Mech::Tool;
                    output_name = new_name();
                }
                break;
            case OutputMode::Tool:
                if (permits_tool_calls(tool_choice)) {
                    mech = Mech::Tool;
                    output_name = new_name();
                }
                break;
            case OutputMode::Native:
                break;
            case OutputMode::Prompted:
                mech = Mech::Prompted;
                break;
        }
    }
    if (output_name) {
        // A pinned name has not been checked against this turn's tools, so it can meet a real tool
        // of the same name, and a call could then not be told apart.
        if (available.count(*output_name)) {
            refuse("real tool `" + *output_name +
                   "` conflicts with the structured-output tool reserved for this run; rename or remove the real tool, "
                   "exclude it with `active_tools`, or make it visible before starting a new run so Kiln can reserve a "
                   "different output-tool name");
        }
        if (!output_tool_callable(tool_choice, *output_name)) {
            log::event(log::Level::Warn, "kiln_agent::agent::completion",
                       "the active tool_choice forbids calling the structured-output tool while the run is pinned to "
                       "Tool output mode; this turn cannot emit the structured result (check for a `RequestPatch` "
                       "setting `tool_choice` to None or a Specific set that excludes the output tool)");
        }
    }
    // 7. System text.
    std::optional<std::string> instruction;
    if (mech == Mech::Tool && config.output_tool_instruction) {
        instruction = "When you have gathered enough information to answer, call the `" + *output_name +
                      "` tool exactly once with your final answer. Its arguments are the structured result and must "
                      "satisfy the required schema. Do not return the final answer as plain text.";
    } else if (mech == Mech::Prompted) {
        instruction =
            "Respond with ONLY a single JSON object that conforms to this JSON Schema. Do not include any prose, "
            "explanation, or markdown code fences.\n" +
            config.output_schema->dump();
    }
    std::optional<std::string> system;
    if (preamble && instruction) system = *preamble + "\n\n" + *instruction;
    else if (preamble) system = preamble;
    else if (instruction) system = instruction;
    // 8. Chat history.
    std::vector<Message> chat = p.history ? std::move(*p.history) : std::move(history);
    // Inserted after a patch history has replaced the run's, so the system text leads whichever
    // conversation is sent. The retrieval text still came from the run's own history.
    if (system) chat.insert(chat.begin(), Message::system(*system));
    // 9. The output tool.
    if (mech == Mech::Tool && has_schema) {
        defs.push_back({*output_name, config.output_tool_description.value_or(std::string(kDefaultOutputToolDescription)),
                        *config.output_schema});
    }
    // 10. The request.
    ModelRequestBuilder b{model->model, std::move(prompt)};
    b.model_name = model->model_name;
    b.chat_history = std::move(chat);
    b.documents = config.static_context;
    for (auto& d : p.documents) b.documents.push_back(std::move(d));
    b.tools = std::move(defs);
    b.temperature = temperature;
    b.max_tokens = max_tokens;
    b.additional_params = std::move(additional);
    // The schema goes out by one route: here for Native, as the tool's parameters for Tool, inside
    // the system text for Prompted. Without a schema `mech` is Native and this copies an empty
    // optional.
    if (mech == Mech::Native) b.output_schema = config.output_schema;
    b.tool_choice = tool_choice;
    b.record_content = config.request_flag;
    // 11. Allowed names.
    auto allowed = allowed_tool_names_for_choice(available, tool_choice, output_name, unnarrowed);
    if (auto* e = std::get_if<std::string>(&allowed)) refuse(std::move(*e));
    NameSet allowed_set = std::move(std::get<NameSet>(allowed));
    // The output tool is allowed but not listed in `available`: with search advertised under Auto,
    // `available` is {search} and the allowed set is {search, final_result}.
    if (output_name) allowed_set.insert(*output_name);
    co_return PreparedCompletionRequest{std::move(b), std::move(available),
                                        std::make_shared<const ToolRegistrySnapshot>(std::move(snap)),
                                        std::move(allowed_set), std::move(output_name)};
}

}  // namespace velmora::kiln_agent
