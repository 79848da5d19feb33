/*
 * Hands a local file, or the folder around it, to xdg-open as a detached process. Failures are
 * thrown as Error with a prefix that names the operation.
 */
#include "core/file_open_util.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/process_util.hpp"

namespace velmora::file_open_util {
namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

void open_local_file(const std::string& path, bool with_picker) {
    const char* what = with_picker ? "open_path fallback" : "open_path";
    struct stat st{};
    // Checked up front so that a missing file is reported with the system's reason. Links are
    // followed, so a dangling link fails here as well.
    if (::stat(path.c_str(), &st) != 0) {
        throw Error(fmt::format("{}: cannot access {}: {}", what, path, std::strerror(errno)));
    }
    try {
        // Absolute, so that a name starting with "-" is never read as an option.
        process_util::spawn_detached(kOpener, {std::filesystem::absolute(path).string()});
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", what, e.what()));
    }
}

void reveal_local_file(const std::string& path) {
    try {
        // Resolves links and requires the file to exist: for /a/link pointing to /b/f, the folder
        // shown is /b.
        const auto item = std::filesystem::canonical(path);
        process_util::spawn_detached(kOpener, {item.parent_path().string()});
    } catch (const std::exception& e) {
        throw Error(fmt::format("reveal_item_in_dir: {}", e.what()));
    }
}

}  // namespace velmora::file_open_util
