#include "ai/mcp/runtime_installer.hpp"

#include <cstdlib>

#include "core/ai_tool_error.hpp"

namespace velmora {

std::string_view runtime_name(ManagedRuntime tool) { return tool == ManagedRuntime::Deno ? "deno" : "uv"; }

std::filesystem::path RuntimeInstaller::data_dir() const {
    const char* dir = std::getenv("VELMORA_DATA_DIR");
    if (!dir || !*dir) throw AiToolError::execution("VELMORA_DATA_DIR not set");
    return dir;
}

}  // namespace velmora
