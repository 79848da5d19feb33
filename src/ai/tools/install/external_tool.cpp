/*
 * Works out, for an external tool and a platform, the archive name, its download address, the
 * folder and file name to install under, and the digest expected for it. It is made of lookups in
 * constant tables and string building; nothing is downloaded or written here. asset_name comes
 * first, as the address, archive kind and digest functions take the name it builds. The enum value
 * of a tool is the row index in both tables.
 */
#include "ai/tools/install/external_tool.hpp"

#include <fmt/format.h>

#include "core/ai_tool_error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::external_tool {
namespace {

struct Entry {
    std::string_view name;
    std::string_view version;
    // Compared with the version of a pinned digest, while `version` goes into addresses and folder
    // names.
    std::string_view label;
    // Release downloads of the project; PDFium's base is its newest release.
    std::string_view base;
    // Tag of a release: "v" before the version, or the bare version.
    std::string_view tag_prefix;
};

// Rows must follow the order of the ExternalTool values, and so must those of kParts. A new tool
// needs a row in both and a case in asset_name.
constexpr Entry kEntries[] = {
    {"pandoc", "3.11", "3.11", "https://github.com/jgm/pandoc/releases/download", ""},
    {"typst", "0.15.1", "0.15.1", "https://github.com/typst/typst/releases/download", "v"},
    {"pdfium", "latest", "latest", "https://github.com/bblanchon/pdfium-binaries/releases/latest/download", ""},
    {"deno", "2.9.6", "2.9.6", "https://github.com/denoland/deno/releases/download", "v"},
    {"uv", "0.12.10", "0.12.10", "https://github.com/astral-sh/uv/releases/download", ""},
};

// No range check: the tool must be a value that has a row.
const Entry& entry(ExternalTool tool) { return kEntries[static_cast<std::size_t>(tool)]; }

// Platform parts by tool, in the order macos, linux, windows (x86_64, aarch64
// each); empty where the tool has no archive.
constexpr std::string_view kParts[5][6] = {
    {"x86_64-macOS.zip", "arm64-macOS.zip", "linux-amd64.tar.gz", "linux-arm64.tar.gz", "windows-x86_64.zip", ""},
    {"x86_64-apple-darwin.tar.xz", "aarch64-apple-darwin.tar.xz", "x86_64-unknown-linux-musl.tar.xz",
     "aarch64-unknown-linux-musl.tar.xz", "x86_64-pc-windows-msvc.zip", "aarch64-pc-windows-msvc.zip"},
    {"mac-x64", "mac-arm64", "linux-x64", "linux-arm64", "win-x64", "win-arm64"},
    {"x86_64-apple-darwin", "aarch64-apple-darwin", "x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu",
     "x86_64-pc-windows-msvc", "aarch64-pc-windows-msvc"},
    {"x86_64-apple-darwin.tar.gz", "aarch64-apple-darwin.tar.gz", "x86_64-unknown-linux-gnu.tar.gz",
     "aarch64-unknown-linux-gnu.tar.gz", "x86_64-pc-windows-msvc.zip", "aarch64-pc-windows-msvc.zip"},
};

// Two columns per system, x86_64 first: linux with aarch64 gives 1 * 2 + 1 = 3. Names have to
// match exactly, so "arm64" yields nullopt.
std::optional<std::size_t> platform_index(const Platform& p) {
    std::size_t os = 0;
    if (p.os == "macos") os = 0;
    else if (p.os == "linux") os = 1;
    else if (p.os == "windows") os = 2;
    else return std::nullopt;
    if (p.arch == "x86_64") return os * 2;
    if (p.arch == "aarch64") return os * 2 + 1;
    return std::nullopt;
}

}  // namespace

std::string_view name(ExternalTool tool) { return entry(tool).name; }
std::string_view version(ExternalTool tool) { return entry(tool).version; }
std::string_view version_label(ExternalTool tool) { return entry(tool).label; }

// Settled when compiling, so it tells what the program was built for, not the machine it runs on.
// An "unknown" part makes platform_index return nullopt.
Platform build_platform() {
#if defined(__APPLE__)
    std::string os = "macos";
#elif defined(_WIN32)
    std::string os = "windows";
#elif defined(__linux__)
    std::string os = "linux";
#else
    std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    std::string arch = "aarch64";
#else
    std::string arch = "unknown";
#endif
    return {os, arch};
}

// An unknown platform and an empty table cell end in the same error; Pandoc on windows/aarch64 is
// such a cell. Pandoc on linux/aarch64 gives "pandoc-3.11-linux-arm64.tar.gz".
std::string asset_name(ExternalTool tool, const Platform& platform) {
    const auto at = platform_index(platform);
    const std::string_view part = at ? kParts[static_cast<std::size_t>(tool)][*at] : std::string_view();
    if (part.empty()) {
        throw AiToolError::execution(
            fmt::format("{} has no release package for platform {}/{}", name(tool), platform.os, platform.arch));
    }
    switch (tool) {
    case ExternalTool::Pandoc: return fmt::format("pandoc-{}-{}", version(tool), part);
    case ExternalTool::Typst: return fmt::format("typst-{}", part);
    case ExternalTool::Pdfium: return fmt::format("pdfium-{}.tgz", part);
    case ExternalTool::Deno: return fmt::format("deno-{}.zip", part);
    case ExternalTool::Uv: return fmt::format("uv-{}", part);
    }
    // Reached only by a value without a case above.
    return std::string(part);
}

// Looks at the ending only, and case matters.
ArchiveKind archive_kind(std::string_view asset) {
    if (asset.ends_with(".zip")) return ArchiveKind::Zip;
    if (asset.ends_with(".tar.gz") || asset.ends_with(".tgz")) return ArchiveKind::TarGz;
    if (asset.ends_with(".tar.xz")) return ArchiveKind::TarXz;
    throw AiToolError::execution(fmt::format("unrecognized archive format: {}", asset));
}

// The tag sits between base and asset: "v0.15.1" for Typst, the bare "0.12.10" for uv. PDFium has
// no tag, as its base already points to the newest release.
std::string default_url(ExternalTool tool, std::string_view asset) {
    const auto& e = entry(tool);
    if (tool == ExternalTool::Pdfium) return fmt::format("{}/{}", e.base, asset);
    return fmt::format("{}/{}{}/{}", e.base, e.tag_prefix, e.version, asset);
}

std::string download_url(ExternalTool tool, const std::optional<std::string>& mirror, std::string_view asset) {
    // Blanks and trailing slashes are dropped first, so a mirror of just "/" counts as unset and
    // the default address is used. A mirror path holds the tool name but no release tag.
    std::string_view base = mirror ? utf8_util::trim(*mirror) : std::string_view();
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) return default_url(tool, asset);
    return fmt::format("{}/{}/{}", base, name(tool), asset);
}

// With the version in the name, a new version gets its own folder, such as "tools/uv-0.12.10";
// PDFium keeps one fixed folder.
std::string install_dir_name(ExternalTool tool) {
    if (tool == ExternalTool::Pdfium) return "pdfium";
    return fmt::format("tools/{}-{}", name(tool), version(tool));
}

// For PDFium, a system other than windows or macos gets the ".so" name.
std::string file_name(ExternalTool tool, std::string_view os) {
    if (tool == ExternalTool::Pdfium) {
        if (os == "windows") return "pdfium.dll";
        if (os == "macos") return "libpdfium.dylib";
        return "libpdfium.so";
    }
    std::string out(name(tool));
    if (os == "windows") out += ".exe";
    return out;
}

const std::vector<PinnedDigest>& pinned_digests() {
    // Only archives whose digest was checked against the project's release;
    // an archive without an entry is refused.
    static const std::vector<PinnedDigest> table;
    return table;
}

// Tool, version label and asset must all match, so raising a label in kEntries leaves older
// digests unused. The first match wins.
std::optional<std::string> find_digest(const std::vector<PinnedDigest>& table, ExternalTool tool,
                                       std::string_view asset) {
    for (const auto& d : table) {
        if (d.tool == tool && d.version == version_label(tool) && d.asset == asset) return d.sha256;
    }
    return std::nullopt;
}

// Tests the platform before calling asset_name, which would throw. A missing archive and a missing
// digest both come back as nullopt.
std::optional<std::string> expected_sha256(ExternalTool tool, const Platform& platform) {
    const auto at = platform_index(platform);
    if (!at || kParts[static_cast<std::size_t>(tool)][*at].empty()) return std::nullopt;
    return find_digest(pinned_digests(), tool, asset_name(tool, platform));
}

}  // namespace velmora::external_tool
