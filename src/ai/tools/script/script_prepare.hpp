// Getting a Deno, Node or Python script ready to start: the interpreter
// (Deno installed on demand), the packages it asks for in the shared folders
// under the data directory, the script file and the command line; and the
// runner of installation commands and the pumps of a child's output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/tools/install/script_runtime.hpp"
#include "platform/module/shell/exec_command.hpp"

namespace velmora {

class ChildProcess;
class ToolInstaller;

namespace script_prepare {

inline constexpr std::string_view kPackageJson = R"({"name":"velmora-script-deps","private":true,"type":"module"})";
inline constexpr std::chrono::seconds kInstallLimit{600};
// After a child's own exit its pumps get this long before the rest of its group is killed.
inline constexpr std::chrono::seconds kDrainLimit{5};

struct Prepared {
    ExecCommand command;  // the script path is its last argument
    std::filesystem::path script_path;
};

struct PrepareInput {
    RuntimeProbe probe;
    std::string text;
    std::optional<std::filesystem::path> existing;
    std::filesystem::path script_dir;
    std::vector<std::string> specs;
    ChunkCallback sink;
};

// The program with NO_COLOR=1.
ExecCommand base_command(const std::filesystem::path& program);
std::filesystem::path venv_python(const std::filesystem::path& venv);
// The package's folder name under "node_modules": "a@1" gives "a", "@s/p@2" gives "@s/p".
std::string package_dir_name(std::string_view spec);
bool managed_deno_installed();
std::string_view extension(ScriptRuntime runtime);
// Whether `path` lies inside `folder`, compared part by part.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path);
// `value` with "127.0.0.1,localhost" appended, for NO_PROXY.
std::string no_proxy_with_loopback(std::string_view value);

// A new "{row id}.{ext}" file in `folder`; throws AiToolError with the text.
boost::asio::awaitable<std::filesystem::path> write_script(std::filesystem::path folder, ScriptRuntime runtime,
                                                           std::string text);
// Forwards one output stream to the sink, chunk by chunk, each delivered before the next read.
boost::asio::awaitable<void> pump(boost::asio::posix::stream_descriptor& stream, const ChunkCallback& sink);
// Pumps both streams of `child` while `watch` runs; once it has returned
// (the child gone), gives the pumps `kDrainLimit`, then kills the group.
boost::asio::awaitable<void> pump_until_drained(ChildProcess& child, const ChunkCallback& sink,
                                                boost::asio::awaitable<void> watch);
// Starts a script or installation process with the data directory hidden
// from it but for the installed runtimes and `also` (a script's folder).
ChildProcess start_hidden(const ExecCommand& command, const std::vector<std::filesystem::path>& also = {});
// Runs an installation command; throws AiToolError with its failure text.
boost::asio::awaitable<void> run_install(ExecCommand command, std::string label, ChunkCallback sink,
                                         std::chrono::milliseconds limit = kInstallLimit);

boost::asio::awaitable<Prepared> prepare_deno(const ToolInstaller& installer, PrepareInput in);
boost::asio::awaitable<Prepared> prepare_node(PrepareInput in);
boost::asio::awaitable<Prepared> prepare_python(PrepareInput in);

}  // namespace script_prepare
}  // namespace velmora
