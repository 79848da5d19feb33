#include "core/data_dir.hpp"

#include <cstdlib>

#include "core/error.hpp"

namespace velmora::data_dir {
namespace {

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::filesystem::path resolve() {
    if (const char* dir = non_empty_env("VELMORA_DATA_DIR")) return dir;
    // The base directory specification says to ignore a relative XDG_DATA_HOME.
    if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "velmora";
    }
    if (const char* home = non_empty_env("HOME")) {
        return std::filesystem::path(home) / ".local" / "share" / "velmora";
    }
    throw Error("cannot determine the data directory: neither VELMORA_DATA_DIR, XDG_DATA_HOME nor HOME is set");
}

}  // namespace velmora::data_dir
