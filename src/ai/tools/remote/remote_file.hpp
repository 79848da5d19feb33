// What the assistant's remote file tools share: the path and device checks
// of their arguments, whole-text reads and in-place writes of remote files
// (at most 2 MiB), and client calls whose failures reach the model as their
// own top-level text. Every failure is an AiToolError of kind Execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/ai_tool_error.hpp"
#include "remote/sftp/client_transfer.hpp"

namespace velmora {

namespace remote_file {

inline constexpr std::uint64_t kMaxTextBytes = 2097152;

// The trimmed path: "path is empty", or "path must be absolute: {}" with the
// path as passed.
std::string resolve_remote_path(std::string_view path);
// The item's trimmed id when not blank, else the top-level one; otherwise
// "device_id is missing for {label} (set it on the item or at top level)".
std::string resolve_device_id(const std::optional<std::string>& item, const std::optional<std::string>& top,
                              std::string_view label);
// How a strict UTF-8 decoder names the first bad sequence at `at`:
// "invalid utf-8 sequence of {n} bytes from index {at}", or
// "incomplete utf-8 byte sequence from index {at}" when the text ends inside
// a sequence that could still have been whole.
std::string utf8_error(std::string_view bytes, std::size_t at);

// A regular file of at most 2 MiB read whole and decoded strictly.
boost::asio::awaitable<std::string> read_text(const ClientTransfer& client, std::string path);
// The file's text, or none when its stat fails (taken as missing).
boost::asio::awaitable<std::optional<std::string>> read_existing(const ClientTransfer& client, std::string path);
// The whole text written in place (created or truncated, parents made),
// then the remote file closed; over 2 MiB is refused before the open with
// "content too large (max 2097152 bytes): {path}". The text is the caller's,
// read in place: it must outlive the awaited write.
boost::asio::awaitable<void> write_text(const ClientTransfer& client, std::string path, std::string_view text);

// A delete-progress handler that discards every report.
DeleteProgressCallback noop_delete_handler();

[[noreturn]] inline void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Awaits one client request; a failure other than the tool's own becomes
// an execution error with the failure's top-level text.
template <class T>
boost::asio::awaitable<T> client_call(boost::asio::awaitable<T> op) {
    std::optional<std::string> failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(op);
        } catch (const AiToolError&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
    } else {
        std::optional<T> out;
        try {
            out.emplace(co_await std::move(op));
        } catch (const AiToolError&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
        co_return std::move(*out);
    }
}

}  // namespace remote_file
}  // namespace velmora
