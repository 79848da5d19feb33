// Shared by the local command benchmarks: a task run on the process runtime
// and the /bin/sh context their commands run in.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/runtime.hpp"
#include "core/model/shell/context_shell.hpp"

namespace velmora::bench {

template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(task), boost::asio::use_future).get();
}

inline Shared<ConfigShell> sh() {
    ConfigShell cfg;
    cfg.shell_descr.shell_id = "linux.sh";
    cfg.shell_descr.exe = "/bin/sh";
    cfg.cpu_percent = 100;
    return Shared<ConfigShell>(std::move(cfg));
}

// A running request `req_id` of chat `chat_id` in the session cache; its context.
inline std::shared_ptr<ReqChatContext> insert_chat_session(ChatSessionCacheManager& sessions, const std::string& req_id,
                                                           const std::string& chat_id) {
    auto chat = std::make_shared<ReqChatContext>();
    chat->ai_chat_id = chat_id;
    sessions.insert(req_id, std::make_shared<ChatSessionCacheEntry>(
                                "", 0, std::make_shared<SharedHistory>(), entity::ai_provide::Model{}, "item-1",
                                std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat, ToolList{},
                                CancellationToken{}));
    return chat;
}

}  // namespace velmora::bench
