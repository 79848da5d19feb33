#include "ai/runtime/tool_call_chunk_push.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "core/utf8_scan.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length a lead byte announces; 0 for a byte that cannot lead.
std::size_t lead_length(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

}  // namespace

void OutputBuffer::append(std::string_view text) {
    text_ += text;
    if (text_.size() - skip_ <= cap_) return;
    std::size_t skip = text_.size() - cap_;
    while (skip < text_.size() && is_continuation(text_[skip])) ++skip;
    skip_ = skip;
    // Erased in steps of half the cap: a long stream moves each byte it keeps
    // about twice, and the text never holds more than one and a half caps.
    if (skip_ >= std::max<std::size_t>(cap_ / 2, 4096)) {
        text_.erase(0, skip_);
        dropped_ += skip_;
        skip_ = 0;
    }
}

// Counted when asked (a summary), not for every chunk of a long stream.
std::size_t OutputBuffer::chars() const { return utf8_util::count_chars(kept()); }

std::string_view OutputBuffer::since(std::uint64_t offset) const {
    if (offset <= kept_start()) return kept();
    if (offset >= end()) return {};
    return std::string_view(text_).substr(static_cast<std::size_t>(offset - dropped_));
}

namespace {

// Where a character cut at the end begins: a lead byte among the last three
// whose character has not ended yet waits for the next chunk.
std::size_t cut_at(std::string_view bytes) {
    std::size_t lead = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const char c = bytes[bytes.size() - back];
        if (is_continuation(c)) continue;
        const std::size_t need = lead_length(c);
        if (need > back) lead = bytes.size() - back;
        break;
    }
    return lead;
}

}  // namespace

std::string ChunkDecoder::decode(std::string_view bytes) {
    // Joined with the held bytes only when there are some: most chunks end on a character.
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        joined.append(bytes);
        bytes = joined;
    }
    const std::size_t lead = cut_at(bytes);
    pending_ = std::string(bytes.substr(lead));
    return utf8_util::to_lossy(bytes.substr(0, lead));
}

std::string ChunkDecoder::decode_owned(std::string bytes) {
    if (pending_.empty() && cut_at(bytes) == bytes.size() && utf8_util::is_valid(bytes)) return bytes;
    return decode(std::string_view(bytes));
}

void ToolCallChunkPush::push_for_device(const AiRunContext& run, const std::string& call_id, const std::string& tool_id,
                                        std::optional<std::string> device_id, std::string delta) const {
    // Output of a background process outlives its round: the run still names its chat.
    auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) chat_id = run.chat_id;
    if (!chat_id) throw Error(fmt::format("unknown req_id: {}", run.req_id));
    RespAgentToolCallChunk chunk;
    chunk.delta = std::move(delta);
    chunk.call_id = call_id;
    chunk.tool_id = tool_id;
    chunk.head.req_id = run.req_id;
    chunk.run_id = run.run_id;
    chunk.device_id = std::move(device_id);
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolCallChunk, std::move(chunk)), *chat_id,
                                 std::nullopt, sessions_->get_tool_item_id(run.req_id, call_id));
}

namespace {

struct LockedDecoder {
    std::mutex mu;
    ChunkDecoder decoder;
    // A chatty process would write its push failure once per chunk.
    std::atomic<bool> failed{false};
    std::string decode(std::string bytes) {
        std::lock_guard lock(mu);
        return decoder.decode_owned(std::move(bytes));
    }
};

// The callbacks' bodies take everything by value: a callback may be dropped
// while a chunk it started is still being handled.
boost::asio::awaitable<void> shell_chunk(std::shared_ptr<const ToolCallChunkPush> push,
                                         std::shared_ptr<const AiRunContext> run, std::string call_id,
                                         std::string tool_id, SharedOutput buffer,
                                         std::shared_ptr<LockedDecoder> decoder, std::string chunk) {
    std::string text = decoder->decode(std::move(chunk));
    if (!text.empty()) {
        std::lock_guard lock(buffer->mu);
        buffer->append(text);
    }
    try {
        push->push_for_device(*run, call_id, tool_id, std::nullopt, std::move(text));
    } catch (const std::exception& e) {
        if (!decoder->failed.exchange(true)) {
            spdlog::warn("[ai] 推送实时回显失败 call_id={} tool_id={} error={}", call_id, tool_id, e.what());
        }
    }
    co_return;
}

boost::asio::awaitable<void> device_chunk(std::shared_ptr<const ToolCallChunkPush> push,
                                          std::shared_ptr<const AiRunContext> run, std::string call_id,
                                          std::string tool_id, std::string device_id,
                                          std::shared_ptr<LockedDecoder> decoder, std::string chunk) {
    std::string text = decoder->decode(std::move(chunk));
    if (text.empty()) co_return;
    try {
        push->push_for_device(*run, call_id, tool_id, device_id, std::move(text));
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 推送设备回显失败 call_id={} device_id={} error={}", call_id, device_id, e.what());
    }
}

}  // namespace

std::pair<ChunkCallback, SharedOutput> ToolCallChunkPush::build_shell_chunk_callback(
    std::shared_ptr<const AiRunContext> run, std::string call_id, std::string tool_id) const {
    auto buffer = std::make_shared<OutputBuffer>();
    auto callback = build_shell_chunk_callback(std::move(run), std::move(call_id), std::move(tool_id), buffer);
    return {std::move(callback), std::move(buffer)};
}

ChunkCallback ToolCallChunkPush::build_shell_chunk_callback(std::shared_ptr<const AiRunContext> run,
                                                            std::string call_id, std::string tool_id,
                                                            SharedOutput buffer) const {
    auto self = std::make_shared<const ToolCallChunkPush>(agents_, sessions_);
    auto decoder = std::make_shared<LockedDecoder>();
    return [self, run, call_id, tool_id, buffer, decoder](std::string chunk) {
        return shell_chunk(self, run, call_id, tool_id, buffer, decoder, std::move(chunk));
    };
}

ChunkCallback ToolCallChunkPush::build_device_chunk_callback(std::shared_ptr<const AiRunContext> run,
                                                             std::string call_id, std::string tool_id,
                                                             std::string device_id) const {
    auto self = std::make_shared<const ToolCallChunkPush>(agents_, sessions_);
    auto decoder = std::make_shared<LockedDecoder>();
    return [self, run, call_id, tool_id, device_id, decoder](std::string chunk) {
        return device_chunk(self, run, call_id, tool_id, device_id, decoder, std::move(chunk));
    };
}

VELMORA_COMPONENT(ToolCallChunkPush, 200, [](AppRegistry& app) {
    auto agents = app.require<AgentService>();
    return std::make_shared<ToolCallChunkPush>(std::move(agents), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
