/*
 * Names the managed runtimes and reads the data directory from the environment, passing a failure
 * there on as an execution error with the same text.
 */
#include "ai/mcp/runtime_installer.hpp"

#include <cstdlib>

#include "core/ai_tool_error.hpp"
#include "core/data_dir.hpp"

namespace velmora {

std::string_view runtime_name(ManagedRuntime tool) { return tool == ManagedRuntime::Deno ? "deno" : "uv"; }

std::filesystem::path RuntimeInstaller::data_dir() const {
    try {
        return data_dir::from_env();
    } catch (const std::exception& e) {
        throw AiToolError::execution(e.what());
    }
}

}  // namespace velmora
