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

namespace velmora::test {

namespace fs = std::filesystem;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using njson = nlohmann::json;

inline RunContextRef run_context(std::string req_id, std::optional<std::string> chat_id) {
    return std::make_shared<AiRunContext>(AiRunContext::make(std::move(req_id), ka::Agent{}, "", AiRunFlags{}, 0,
                                                             nullptr, 1, std::move(chat_id), nullptr, {}, {}));
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/velmora-tools-XXXXXX";
        path = fs::path(::mkdtemp(tmpl));
    }
    ~TempDir() {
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
