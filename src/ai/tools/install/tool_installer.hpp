// Helper programs on demand: the catalogue's tools are looked for under the
// data directory, then where Debian's packages put them, and otherwise
// downloaded (from the release site or the settings' mirror) to a `.part`
// file beside the tool's, checked against a pinned SHA-256, and their one
// executable taken out of the archive. Installations run one at a time in the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/tools/install/external_tool.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ConfigService;
struct SandboxSpec;
enum class SandboxKind : std::uint8_t;

// The folders below <data>/tools that the package managers of scripts and
// MCP servers write into: the only ones there that a sandbox may write. The
// rest (the installed tools the program runs, their templates, the runtime
// probe's record) is read-only inside.
namespace package_dirs {
inline constexpr const char* kPythonVenv = "py-venv";
inline constexpr const char* kNodeDeps = "node-deps";
inline constexpr const char* kDenoCache = "deno-cache";
inline constexpr const char* kUvPython = "uv-python";
inline constexpr const char* kUvCache = "uv-cache";
inline constexpr const char* kUvTools = "uv-tools";
inline constexpr const char* kAll[] = {kPythonVenv, kNodeDeps, kDenoCache, kUvPython, kUvCache, kUvTools};
}  // namespace package_dirs

struct InstallerOptions {
    // The whole exchange of one download: connecting, answer and body.
    std::chrono::milliseconds download_limit{600000};
    // A larger body is refused before its digest is checked: a mirror
    // handed down by the account service must not fill the disk. The body
    // is written to a file as it comes, so memory holds a buffer of it.
    std::size_t body_limit = std::size_t(256) << 20;
    // Archives accepted, by digest; anything else is refused.
    std::vector<PinnedDigest> digests = external_tool::pinned_digests();
    // Where the system's packages install the tools (never found through PATH).
    std::vector<std::pair<ExternalTool, std::filesystem::path>> packaged = default_packaged();
    // Called on the extraction worker after each block it wrote.
    std::function<void()> on_extract_block;

    static std::vector<std::pair<ExternalTool, std::filesystem::path>> default_packaged();
};

class ToolInstaller : public BaseApp {
public:
    explicit ToolInstaller(std::shared_ptr<const ConfigService> config, InstallerOptions options = {});

    std::string_view name() const override { return "ToolInstaller"; }

    // `VELMORA_DATA_DIR`; throws AiToolError "VELMORA_DATA_DIR not set" when
    // it is unset, empty or not UTF-8.
    static std::filesystem::path data_dir();
    // A sandbox of `kind` for a process the assistant starts, showing the
    // installed runtimes (read-only), their package folders (made when
    // missing) and `also`.
    static SandboxSpec hiding_sandbox(SandboxKind kind, const std::vector<std::filesystem::path>& also = {});
    // <data>/tools/<name>, for a name of `package_dirs`. Throws as `data_dir`.
    static std::filesystem::path package_dir(const char* name);
    // The data directory, the tool's install folder and its file name for
    // this system; touches no file. Throws as `data_dir`.
    static std::filesystem::path install_path(ExternalTool tool);
    // The system package's program, when a regular file is at its fixed path.
    std::optional<std::filesystem::path> packaged_path(ExternalTool tool) const;

    // The tool's path: its installed file, else the system package's program
    // (both without lock, log line or request), else installed now. Throws
    // AiToolError with the failure's text.
    boost::asio::awaitable<std::filesystem::path> ensure(ExternalTool tool) const;
    // The settings' `tool_mirror_url` trimmed; none when blank or unreadable.
    boost::asio::awaitable<std::optional<std::string>> mirror_url() const;
    // Writes the archive's first regular entry whose last name part is
    // `file_name` to `destination` (mode 0755), through a temporary file
    // beside it; the error text when it cannot.
    static std::optional<std::string> extract(ArchiveKind kind, std::string_view bytes,
                                              const std::filesystem::path& destination, std::string_view file_name);

    const InstallerOptions& options() const { return options_; }

private:
    boost::asio::awaitable<std::filesystem::path> install(ExternalTool tool, std::filesystem::path path) const;

    std::shared_ptr<const ConfigService> config_;
    InstallerOptions options_;
};

}  // namespace velmora
