// Shared by the tool framework tests: a run context for tool calls, and a
// temporary folder with an environment variable set for the test's length.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/tool_base.hpp"
#include "support/async.hpp"

namespace velmora::test {

namespace fs = std::filesystem;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using njson = nlohmann::json;

inline RunContextRef run_context(std::string req_id, std::optional<std::string> chat_id) {
    return std::make_shared<AiRunContext>(AiRunContext::make(std::move(req_id), ka::Agent{}, "", AiRunFlags{}, 0,
                                                             nullptr, 1, std::move(chat_id), nullptr, {}, {}));
}

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/velmora-tools-XXXXXX";
        path = fs::path(::mkdtemp(tmpl));
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

}  // namespace velmora::test

namespace velmora::test {

// What one call of a wrapped tool gave.
struct ToolReply {
    std::optional<std::string> error;  // the message of a failure
    std::string text;                  // what the model reads
    std::optional<WrapItems> items;    // a copy: the context that published them ends with the call
};

inline ToolReply call_tool(const ka::DynamicTool& tool, const std::string& args, ka::ToolContext& ctx) {
    auto out = run_async(tool.execute(args, ctx));
    ToolReply r;
    if (out.error) r.error = out.error->message();
    const auto& c = out.model_content();
    r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
    if (const auto* items = ctx.dispatch_result.get<WrapItems>()) r.items = *items;
    return r;
}

}  // namespace velmora::test
