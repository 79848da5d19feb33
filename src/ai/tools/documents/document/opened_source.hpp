// A document the model named, opened once and judged by its descriptor, so
// that a link flipped after the checks by name reads nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/shared/path_guard.hpp"

namespace velmora {

// A regular file of at most `max_bytes`, or AiToolError: the guard's refusal,
// `unopened(cause)` when it cannot be opened, "not a file: {named}" or
// "file too large (max {max_bytes} bytes): {named}".
std::shared_ptr<const GuardedFile> open_document_source(
    const std::filesystem::path& path, std::string_view named, std::uint64_t max_bytes,
    const std::function<std::string(const std::string& cause)>& unopened);

}  // namespace velmora
