// The helper programs the assistant installs into the data directory on first
// use: their names, pinned versions, release archives per platform, download
// addresses and install folders. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class ExternalTool : std::uint8_t { Pandoc, Typst, Pdfium, Deno, Uv };

enum class ArchiveKind : std::uint8_t { Zip, TarGz, TarXz };

// An operating-system and processor name, as this build names itself
// ("linux", "macos", "windows"; "x86_64", "aarch64").
struct Platform {
    std::string os;
    std::string arch;
};

// One archive digest the project has checked by hand: the tool, its version
// label, the archive's file name and its SHA-256 in lower-case hex.
struct PinnedDigest {
    ExternalTool tool;
    std::string version;
    std::string asset;
    std::string sha256;
};

namespace external_tool {

inline constexpr ExternalTool kAll[] = {ExternalTool::Pandoc, ExternalTool::Typst, ExternalTool::Pdfium,
                                        ExternalTool::Deno, ExternalTool::Uv};

// "pandoc", "typst", "pdfium", "deno", "uv".
std::string_view name(ExternalTool tool);
// The pinned version; "latest" for PDFium, which follows the newest release.
std::string_view version(ExternalTool tool);
// What the download log line shows (the version, "latest" for PDFium).
std::string_view version_label(ExternalTool tool);

// The platform this program was built for.
Platform build_platform();

// The release archive's file name; throws AiToolError
// "{tool} has no release package for platform {os}/{arch}".
std::string asset_name(ExternalTool tool, const Platform& platform);
// By the name's ending, case-sensitive; throws AiToolError
// "unrecognized archive format: {name}".
ArchiveKind archive_kind(std::string_view asset);
// The address on the project's public release site.
std::string default_url(ExternalTool tool, std::string_view asset);
// The mirror's "{mirror}/{tool}/{asset}" when the mirror, trimmed of blanks
// and trailing slashes, is not empty; the default address otherwise.
std::string download_url(ExternalTool tool, const std::optional<std::string>& mirror, std::string_view asset);
// "tools/{name}-{version}", or "pdfium" (no version) for PDFium.
std::string install_dir_name(ExternalTool tool);
// The executable or library inside the archive and the install folder.
std::string file_name(ExternalTool tool, std::string_view os);
// The same name (the installer's spelling).
inline std::string executable_name(ExternalTool tool, std::string_view os) { return file_name(tool, os); }

// The digests compiled into the program: only those the project verified.
const std::vector<PinnedDigest>& pinned_digests();
// The pinned digest of this tool's archive for the platform, from the
// compiled-in table; none when there is no entry.
std::optional<std::string> expected_sha256(ExternalTool tool, const Platform& platform);
// The digest of `asset` of this tool at its catalogue version in `table`.
std::optional<std::string> find_digest(const std::vector<PinnedDigest>& table, ExternalTool tool,
                                       std::string_view asset);

}  // namespace external_tool
}  // namespace velmora
