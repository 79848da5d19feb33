// The last check of the assistant's local writes: nothing inside a ".git"
// directory and nothing inside the application data directory.
#pragma once

#include <filesystem>

namespace velmora {

struct PathGuard {
    // The lexically normalised path with its longest existing prefix
    // canonicalised (links resolved) and the missing names put back.
    static std::filesystem::path resolve(const std::filesystem::path& path);
    // Throws AiToolError (execution) "refusing to write inside protected path: {} ({})".
    static void ensure_writable(const std::filesystem::path& path);
};

}  // namespace velmora
