// What launcher resolution needs of the tool installer: the managed Deno and
// uv executables (installed on first use) and the data directory they keep
// their folders in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace velmora {

enum class ManagedRuntime { Deno, Uv };

// "deno" or "uv".
std::string_view runtime_name(ManagedRuntime tool);

class RuntimeInstaller {
public:
    virtual ~RuntimeInstaller() = default;
    // The executable's path, installing it first when needed; throws
    // AiToolError when it cannot be had.
    virtual boost::asio::awaitable<std::filesystem::path> ensure(ManagedRuntime tool) const = 0;
    // The directory named by VELMORA_DATA_DIR; throws AiToolError when unset.
    virtual std::filesystem::path data_dir() const;
};

}  // namespace velmora
