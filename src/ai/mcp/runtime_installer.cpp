#include "ai/mcp/runtime_installer.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "base/system/app_registry.hpp"
#include "core/ai_tool_error.hpp"

namespace velmora {

std::string_view runtime_name(ManagedRuntime tool) { return tool == ManagedRuntime::Deno ? "deno" : "uv"; }

std::filesystem::path RuntimeInstaller::data_dir() const {
    const char* dir = std::getenv("VELMORA_DATA_DIR");
    if (!dir || !*dir) throw AiToolError::execution("VELMORA_DATA_DIR not set");
    return dir;
}

namespace {

// Stands in until the tool installer can download the runtimes.
class UnavailableInstaller : public RuntimeInstaller {
public:
    boost::asio::awaitable<std::filesystem::path> ensure(ManagedRuntime tool) const override {
        throw AiToolError::execution("tool installer is not available: " + std::string(runtime_name(tool)));
        co_return std::filesystem::path();
    }
};

}  // namespace

VELMORA_INSTALLER(RuntimeInstaller, [](AppRegistry&) -> std::shared_ptr<RuntimeInstaller> {
    return std::make_shared<UnavailableInstaller>();
});

}  // namespace velmora
