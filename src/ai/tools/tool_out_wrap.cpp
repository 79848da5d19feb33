#include "ai/tools/tool_out_wrap.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_file_store.hpp"
#include "core/ansi_util.hpp"
#include "core/token_util.hpp"

namespace velmora {

namespace fs = std::filesystem;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string message) { throw kc::ToolExecutionError(kc::ToolErrorKind::Other, std::move(message)); }

// Creates the folder on first use and writes the file whole, replacing it.
void write_overflow(const fs::path& dir, const std::string& id, std::optional<std::string_view> title,
                    std::string_view text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(ec.message());
    const fs::path file = dir / fmt::format("{}.txt", id);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) fail(std::error_code(errno, std::generic_category()).message());
    if (title) {
        out << *title << '\n';
    }
    out << text;
    out.close();
    if (!out) fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
}

// The text as the model reads it: a copy into `store` only when there are
// control sequences to strip. `cost` gets its estimate.
std::string_view cleaned(std::string_view text, std::string& store, std::uint64_t& cost) {
    bool ascii = false;
    if (ansi_util::is_clean(text, &ascii)) {
        // A clean ASCII text is costed by its length, without a second pass.
        cost = ascii ? token_util::estimate_ascii_tokens(text.size()) : token_util::estimate_text_tokens(text);
        return text;
    }
    store = ansi_util::strip_ansi(text);
    cost = token_util::estimate_text_tokens(store);
    return store;
}

// A cleaned title and its cost; none when nothing of it is left.
std::optional<std::string_view> cleaned_title(const std::optional<std::string>& title, std::string& store,
                                              std::uint64_t& cost) {
    cost = 0;
    if (!title) return std::nullopt;
    const std::string_view t = cleaned(*title, store, cost);
    if (t.empty()) return std::nullopt;
    return t;
}

void append_item(std::string& out, std::optional<std::string_view> title, std::string_view text,
                 const std::string* receipt_id) {
    if (title) {
        out += *title;
        out += '\n';
    }
    out += text;
    if (receipt_id) out += fmt::format("\n[truncated id={}]", *receipt_id);
}

// `out` is emptied first; only its buffer is kept.
void gate_into(std::string& out, const WrapItems& items, std::uint64_t budget,
               const std::function<std::optional<fs::path>()>& spill_dir, bool spill) {
    out.clear();
    if (items.empty()) fail("wrap items is empty");
    // The published list stays as the tool left it: texts are read in place
    // and copied only where control sequences go.
    std::string store;
    std::uint64_t title_cost = 0;
    for (const auto& item : items) {
        if (item.id.empty()) fail("wrap item id is empty");
        std::uint64_t cost = 0;
        cleaned_title(item.title, store, cost);
        title_cost += cost;
    }
    if (title_cost > budget) fail(fmt::format("wrap item titles exceed {} tokens", budget));

    std::uint64_t remaining = budget - title_cost;
    std::size_t left = items.size();
    std::string text_store;
    for (std::size_t i = 0; i < items.size(); ++i, --left) {
        const WrapItem& item = items[i];
        std::uint64_t counted = 0;  // the title's, taken off above
        const auto title = cleaned_title(item.title, store, counted);
        std::uint64_t cost = 0;
        const std::string_view text = cleaned(item.text, text_store, cost);
        const std::uint64_t share = left <= 1 ? remaining : remaining / left;
        if (i > 0) out += '\n';
        if (cost <= share) {
            remaining -= cost;
            append_item(out, title, text, nullptr);
            continue;
        }
        remaining -= share;
        std::string clamped = token_util::clamp_text_tokens(std::string(text), share);
        if (!spill) {
            append_item(out, title, clamped, nullptr);
            out += '\n';
            out += ToolBaseOutWrap::kNarrowHint;
            continue;
        }
        const auto dir = spill_dir();
        if (!dir) fail("wrap spill dir is missing");
        write_overflow(*dir, item.id, title, text);
        append_item(out, title, clamped, &item.id);
        out += '\n';
        out += ToolBaseOutWrap::kReadBackHint;
    }
}

struct CallSpec {
    // The wrapped tool; executing never changes it, so every call shares it.
    std::shared_ptr<const ka::ErasedTool> shared;
    // Or an external server's tool, held in place: one allocation fewer for each
    // of a server's tools at every refresh.
    std::optional<ka::DynamicTool> own;
    DonePushRef done;
    std::uint64_t budget;
    bool spill;
    // The wrapper's executor, in this record's own allocation.
    ka::DynamicTool::TextExecutor run;
};

// The argument text goes to the inner tool as the model sent it: the inner
// tool parses it, and only the done push reads it here. Never throws: the
// dynamic tool hands this awaitable on as its call. Like any tool's call, it
// runs while its caller holds the tool, and so the record.
awaitable<ka::ToolOutcome> call_body(const CallSpec& spec, std::string args, ka::ToolContext& ctx) {
    std::optional<ka::ToolOutcome> result;
    try {
        // As a tool set of this one tool runs it: the dispatch result published into the caller's context.
        ctx.clear_dispatch_result();
        // Held by the record, so lent without a count of its own.
        const ka::ErasedTool* inner = spec.own ? &*spec.own : spec.shared.get();
        // Built before the co_await: gcc 12 crashed on a braced temporary among its arguments.
        std::optional<ka::RegisteredTool> tool(std::in_place,
                                               std::shared_ptr<const ka::ErasedTool>(std::shared_ptr<const void>(), inner), 0);
        const bool report = spec.done && run_context_of(ctx);
        std::string kept = report ? args : std::string();
        std::string name = spec.own ? std::string(spec.own->name_view()) : inner->name();
        auto dispatch = co_await ka::dispatch_tool(std::move(tool), std::move(name), std::move(args), ctx);
        result = std::move(dispatch).publish_to(ctx);
        if (result->error) co_return std::move(*result);
        const WrapItems* items = ctx.dispatch_result.get<WrapItems>();
        if (!items) {
            co_return ka::ToolOutcome::failed(
                kc::ToolExecutionError(kc::ToolErrorKind::Other, "wrap requires Vec<WrapItem>"));
        }
        // The model's text is written into the buffer of the tool's own text
        // output, which it replaces: no fresh allocation of the text's size.
        auto& parts = result->output.parts;
        std::string text;
        if (!parts.empty()) {
            if (auto* own = std::get_if<kc::Text>(&parts.front())) text = std::move(own->text);
        }
        try {
            const std::function<std::optional<fs::path>()> dir = [&ctx] { return ToolBaseOutWrap::spill_dir(ctx); };
            gate_into(text, *items, spec.budget, dir, spec.spill);
            // A large output cut down to a small text keeps no spare room in the history.
            if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
        } catch (const kc::ToolExecutionError& e) {
            result = ka::ToolOutcome::failed(e);
        }
        if (result->error) co_return std::move(*result);
        if (report) {
            std::optional<ka::Value> parsed;
            try {
                parsed = ka::Value::parse(kept);
            } catch (const std::exception&) {
                // the inner tool took it, so it parses; nothing to report otherwise
            }
            if (parsed) ToolBaseOutWrap::push_done(*spec.done, *parsed, ctx, text);
        }
        // The tool's own output gives way to the model's text, in the part list it already holds.
        parts.clear();
        parts.push_back(kc::ToolResultContent::text(std::move(text)));
        co_return std::move(*result);
    } catch (const kc::ToolExecutionError& e) {
        result = ka::detail::outcome_of(e);
    } catch (const std::exception& e) {
        result = ka::detail::outcome_of_failure(e);
    }
    co_return std::move(*result);
}

// The executor lives in the record's own allocation and points back at it.
ka::DynamicTool wrapped(std::string name, std::string description, ka::DynamicTool::Schema parameters,
                        std::shared_ptr<CallSpec> spec) {
    spec->run = [self = spec.get()](std::string args, ka::ToolContext& ctx) {
        return call_body(*self, std::move(args), ctx);
    };
    auto* run = &spec->run;
    return ka::DynamicTool::over_text(std::move(name), std::move(description), std::move(parameters),
                                      std::shared_ptr<const ka::DynamicTool::TextExecutor>(std::move(spec), run));
}

}  // namespace

ka::DynamicTool ToolBaseOutWrap::build(std::string name, std::string description, ka::DynamicTool::Schema parameters,
                                       std::shared_ptr<const ka::ErasedTool> tool, std::uint64_t max_result_tokens,
                                       DonePushRef done, bool spill) {
    auto spec = std::make_shared<CallSpec>(std::move(tool), std::nullopt, std::move(done), max_result_tokens, spill,
                                           ka::DynamicTool::TextExecutor());
    return wrapped(std::move(name), std::move(description), std::move(parameters), std::move(spec));
}

ka::DynamicTool ToolBaseOutWrap::wrap(ka::DynamicTool tool, std::uint64_t max_result_tokens, DonePushRef done) {
    std::string name = tool.name();
    std::string description = tool.description();
    auto parameters = tool.schema();
    auto spec = std::make_shared<CallSpec>(nullptr, std::move(tool), std::move(done), max_result_tokens, false,
                                           ka::DynamicTool::TextExecutor());
    return wrapped(std::move(name), std::move(description), std::move(parameters), std::move(spec));
}

std::string ToolBaseOutWrap::render_item(const std::optional<std::string>& title, std::string_view text,
                                         const std::optional<std::string>& receipt_id) {
    std::string out;
    append_item(out, title ? std::optional<std::string_view>(*title) : std::nullopt, text,
                receipt_id ? &*receipt_id : nullptr);
    return out;
}

std::string ToolBaseOutWrap::gate_items(const WrapItems& items, std::uint64_t budget,
                                        std::optional<fs::path> spill_dir, bool spill) {
    const std::function<std::optional<fs::path>()> dir = [&spill_dir] { return spill_dir; };
    return gate_items(items, budget, dir, spill);
}

std::string ToolBaseOutWrap::gate_items(const WrapItems& items, std::uint64_t budget,
                                        const std::function<std::optional<fs::path>()>& spill_dir, bool spill) {
    std::string out;
    gate_into(out, items, budget, spill_dir, spill);
    return out;
}

std::optional<fs::path> ToolBaseOutWrap::spill_dir(const ka::ToolContext& ctx) {
    const AiRunContext* run = run_context_of(ctx);
    if (!run || !run->chat_id) return std::nullopt;
    try {
        return ChatFileStore::chat_dir(*run->chat_id) / kOutputsFolder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ToolBaseOutWrap::push_done(const ToolCallDonePush& done, const ka::Value& args, const ka::ToolContext& ctx,
                                const std::string& text) {
    const AiRunContext* run = run_context_of(ctx);
    if (!run) return;
    const auto& raw = args.raw();
    if (!raw.is_object()) return;
    auto it = raw.find("__internal_call_id");
    if (it == raw.end() || !it->is_string()) return;
    done.push_tool_call_done_event(*run, it->get<std::string>(), text);
}

}  // namespace velmora
