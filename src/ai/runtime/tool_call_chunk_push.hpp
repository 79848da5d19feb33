// Streams the output of a running tool call into the call's card in the chat:
// local commands and scripts through a shell chunk callback that also keeps
// the whole output, devices of a remote batch through a device chunk
// callback, and progress text that tools push themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/base_app.hpp"

namespace velmora {

class AiRunContext;
class AgentService;
class ChatSessionCacheManager;

// One chunk of raw output bytes; completes when the chunk has been handled.
using ChunkCallback = std::function<boost::asio::awaitable<void>(std::string chunk)>;

// The text a call's output has produced so far. Offsets are absolute byte
// offsets into everything ever appended; with a cap only the newest `cap`
// bytes are kept, starting at a character boundary. Lock `mu` around every
// member call.
class OutputBuffer {
public:
    mutable std::mutex mu;

    explicit OutputBuffer(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}

    void append(std::string_view text);
    // The kept text and the absolute offset of its first byte.
    std::string_view kept() const { return std::string_view(text_).substr(skip_); }
    std::uint64_t kept_start() const { return dropped_ + skip_; }
    // The absolute offset just past the last byte.
    std::uint64_t end() const { return dropped_ + text_.size(); }
    // The kept text from absolute `offset` on (all of it for an offset before the window).
    std::string_view since(std::uint64_t offset) const;
    // The number of characters of the kept text.
    std::size_t chars() const;

private:
    std::size_t cap_;
    std::string text_;
    std::uint64_t dropped_ = 0;  // bytes erased from the front of text_
    std::size_t skip_ = 0;       // bytes of text_ beyond the cap, not yet erased
};
using SharedOutput = std::shared_ptr<OutputBuffer>;

class ToolCallChunkPush : public BaseApp {
public:
    ToolCallChunkPush(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : agents_(std::move(agents)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "ToolCallChunkPush"; }

    // One live chunk of the call, to the chat of its request or, after its
    // round, of its run; throws "unknown req_id: {}" when neither names one.
    void push_for_device(const AiRunContext& run, const std::string& call_id, const std::string& tool_id,
                         std::optional<std::string> device_id, std::string delta) const;
    // Each chunk decoded (a character cut at the chunk's end waits for the
    // next chunk), appended to the buffer and pushed, an empty delta too. A
    // failed push is logged and the callback goes on.
    std::pair<ChunkCallback, SharedOutput> build_shell_chunk_callback(std::shared_ptr<const AiRunContext> run,
                                                                      std::string call_id, std::string tool_id) const;
    // The same with an existing buffer (a capped one, say).
    ChunkCallback build_shell_chunk_callback(std::shared_ptr<const AiRunContext> run, std::string call_id,
                                             std::string tool_id, SharedOutput buffer) const;
    // Each non-empty decoded chunk pushed with the device id; nothing kept.
    ChunkCallback build_device_chunk_callback(std::shared_ptr<const AiRunContext> run, std::string call_id,
                                              std::string tool_id, std::string device_id) const;

private:
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

// Decodes byte chunks of one stream as UTF-8: invalid sequences become U+FFFD,
// and an incomplete character at a chunk's end is held for the next chunk.
class ChunkDecoder {
public:
    std::string decode(std::string_view bytes);
    // The same; a chunk of whole, valid characters is handed back, not copied.
    std::string decode_owned(std::string bytes);

private:
    std::string pending_;
};

}  // namespace velmora
