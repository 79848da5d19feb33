// The assistant's conversation service: a chat request becomes rounds. A
// round is opened (memory, snapshot, files, chat model, session entry), run
// (open and user events, touch, declined questions, fold, chat flow) and
// closed (end state, done event, memory write-back, trace line), and a round
// cut off at its iteration limit is followed by a "continue" round. Also the
// controls of running chats and the answers to the assistant's questions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "base/base_app.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/keyed_lock.hpp"
#include "core/api/chat_records.hpp"
#include "core/entity/ai_provide.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "core/model/ws/socket_context.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WakeBus;
class ToolManager;
class AgentService;
class ChatFileStore;
class AiChatService;
class MemoryCompactor;
class AiProvideService;
class AiChatItemService;
class AiChatMemoryService;
class ChatSessionCacheManager;
class AiChatMemorySnapshotService;
class WsManager;
class ToolConflictManager;
class TaskRegistry;
class VisionTranscriber;
class RoundGate;

// What a turn begins as its message arrives, before its round has opened;
// the turn takes it up (none: the turn does it all itself).
struct TurnPrelude;

// One turn of the chat flow for an opened round; throws the flow's error.
using ChatTurn = std::function<boost::asio::awaitable<void>(
    std::string req_id, std::string prompt, std::vector<kiln_core::UserContent> images,
    std::shared_ptr<SharedHistory> history, CancellationToken cancel, std::shared_ptr<TurnPrelude> prelude)>;

// A write of the caller's that goes in the transaction of the memory write
// of the round that ends the chat, made at that round's close from the error
// that ended it; none leaves the caller to write on its own.
using CloseWrite = std::function<boost::asio::awaitable<std::optional<dao_unit::Step>>(std::exception_ptr error)>;

// How a round ended.
enum class EndState : std::uint8_t { Done = 0, Cancelled = 1, Failed = 2 };
std::string_view end_state_name(EndState state);

// An opened round.
struct ChatRun {
    std::string req_id;
    std::string message;     // as shown and stored
    std::string llm_prompt;  // what the model reads
    std::string item_id;
    std::string model;
    std::vector<kiln_core::UserContent> images;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<SharedHistory> history;
    std::shared_ptr<const ReqChatContext> request;
    CancellationToken cancel;
    // The write of the snapshot of the memory the round starts from, made
    // (once) while the round runs.
    std::function<dao_unit::Step()> snapshot;
    // The commit storing the chat, when the round opened before it ended.
    std::shared_ptr<RoundGate> gate;
    // What its turn began as the message arrived (a message's first round only).
    std::shared_ptr<TurnPrelude> prelude;
};

class AgentChat : public BaseApp {
public:
    static constexpr std::size_t kInlineMessageBytes = 32768;
    static constexpr std::size_t kImageDataLimit = 10485760;
    static constexpr std::size_t kImagesKept = 25;
    static constexpr std::size_t kImagesInlined = 4;
    // Automatic "continue" rounds in a row after one message.
    static constexpr std::size_t kFollowUps = 3;

    struct Parts {
        std::shared_ptr<WakeBus> wake;
        std::shared_ptr<ToolManager> tools;
        std::shared_ptr<AgentService> agents;
        std::shared_ptr<ChatFileStore> files;
        std::shared_ptr<AiChatService> chats;
        ChatTurn turn;
        std::function<std::shared_ptr<TurnPrelude>()> prelude;
        std::shared_ptr<MemoryCompactor> compactor;
        std::shared_ptr<AiProvideService> provides;
        std::shared_ptr<AiChatItemService> items;
        std::shared_ptr<ToolConflictManager> conflicts;
        std::shared_ptr<AiChatMemoryService> memory;
        std::shared_ptr<ChatSessionCacheManager> sessions;
        std::shared_ptr<AiChatMemorySnapshotService> snapshots;
        std::shared_ptr<WsManager> ws;
        std::shared_ptr<TaskRegistry> tasks;
        // The settings that shape images inlined for a vision model.
        std::shared_ptr<const VisionTranscriber> vision;
    };

    explicit AgentChat(Parts parts);
    std::string_view name() const override { return "AgentChat"; }
    // Cancels the running requests and waits for their close.
    boost::asio::awaitable<void> on_exit() override;

    // ---- entry (the socket's messages)

    // Type 60: the round is opened, then runs on a task of its own; returns
    // once it has its session entry. A chat with a running request refuses it.
    // An opening failure is told to the chat's room and to `sender`, then thrown.
    boost::asio::awaitable<void> chat(std::string req_id, std::shared_ptr<const ReqSocketContext> msg,
                                      WsSocketPtr sender = nullptr) const;
    // A round and its follow-ups to their close; throws an opening failure,
    // or the error that ended the last round. With `gate`, the commit that
    // stores the chat: the round opens and prepares while it runs, and after
    // a failed one ends unseen, writes nothing and throws its error.
    boost::asio::awaitable<void> chat_with_context(std::string req_id, std::shared_ptr<const ReqChatContext> request,
                                                   CloseWrite closing = {},
                                                   std::shared_ptr<RoundGate> gate = nullptr) const;

    // ---- rounds
    boost::asio::awaitable<ChatRun> open_chat(std::string req_id, std::shared_ptr<const ReqChatContext> request,
                                              std::shared_ptr<RoundGate> gate = nullptr) const;
    // Throws the flow's error.
    boost::asio::awaitable<void> run_chat(const ChatRun& run) const;
    // Closes the round; the follow-up request when there is one. `closing`
    // goes with the memory write unless a follow-up may come.
    boost::asio::awaitable<std::shared_ptr<const ReqChatContext>> close_chat(const ChatRun& run,
                                                                            std::exception_ptr error,
                                                                            const CloseWrite& closing = {},
                                                                            bool may_follow = true) const;
    EndState end_state(const ChatRun& run, std::exception_ptr error) const;
    void emit_done(const ChatRun& run) const;
    void log_run_trace(const std::string& req_id, const std::string& chat_id, const std::string& model,
                       std::chrono::steady_clock::time_point start, EndState state) const;
    std::shared_ptr<const ReqChatContext> continue_context(const ChatRun& run, EndState state) const;
    // Whether continue_context will give a follow-up, without taking the mark.
    bool follows(const ChatRun& run, EndState state) const;

    // ---- controls
    static std::shared_ptr<const ReqChatContext> get_context(const ReqSocketContext& msg);
    void cancel(const std::string& req_id) const;
    void tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id) const;
    void set_confirm_mode(const std::string& chat_id, ConfirmMode mode) const;
    void emit_question_answered(const std::string& chat_id, std::optional<std::string> parent_item_id,
                                const RespAgentQuestion& question) const;
    // Type 67: settles the question; an answer opens the round that carries
    // it and returns once it has its session entry.
    boost::asio::awaitable<void> question_answer(std::string chat_id, std::string provide_id, std::string call_id,
                                                 bool skipped, std::int8_t confirm_mode,
                                                 std::optional<std::string> thinking_level,
                                                 std::vector<AgentQuestionAnswerItem> answers) const;

    // The approval gate whose open questions tool-approval answers settle.
    const ToolConflictManager& conflicts() const { return *p_.conflicts; }

    // ---- attached images and long texts
    boost::asio::awaitable<std::string> save_text(std::string chat_id, std::string text) const;
    boost::asio::awaitable<std::vector<std::string>> save_images(std::string chat_id,
                                                                 std::vector<ReqChatImage> images) const;
    boost::asio::awaitable<std::vector<kiln_core::UserContent>> build_inline_images(
        const entity::ai_provide::Model& provide, const std::vector<std::string>& paths) const;
    static std::string build_llm_prompt(const std::string& message, const std::vector<std::string>& paths,
                                        std::size_t inline_count);
    static std::optional<std::string> mime_of_path(const std::string& path);

    // Answers rendered into the model's text (the ask-user tool's form).
    using AnswerRenderer = std::function<std::string(const json::Value& questions,
                                                     const std::vector<AgentQuestionAnswerItem>& answers)>;
    void set_answer_renderer(AnswerRenderer render) { render_answer_ = std::move(render); }

private:
    // Run, close and the follow-ups of an opened round; the last round's error.
    boost::asio::awaitable<std::exception_ptr> finish_round(ChatRun run, CloseWrite closing = {}) const;
    // The round's remainder on a task of its own, beside the work of `from`
    // when that runs on a serving thread; its failures are logged.
    void spawn_finish(ChatRun run, const boost::asio::any_io_executor& from) const;
    // The round's first rows (the user's message when given, its snapshot,
    // the chat's activity time), written beside the turn in one commit, each
    // under a savepoint of its own; a failed touch is logged, a failed
    // snapshot thrown, a failed message logged and told at the close.
    boost::asio::awaitable<void> record_start(const ChatRun& run, std::optional<AiChatItemDao::TextRow> user) const;
    // Declined questions, the fold and the chat flow; throws the flow's error.
    boost::asio::awaitable<void> run_turn(const ChatRun& run) const;
    // The message's round, opened under the chat's lock; a chat with a running
    // request refuses it.
    boost::asio::awaitable<ChatRun> open_message(std::string req_id, std::shared_ptr<const ReqChatContext> request) const;
    // A refusal told directly (the request has no session): to the chat's
    // room when the chat is known, and to `sender` when it is not in it.
    void tell_refused(const std::string& chat_id, const std::string& req_id, std::exception_ptr error,
                      const WsSocketPtr& sender) const;
    void tell_refused(const std::string& chat_id, RespAgentError record, const WsSocketPtr& sender = nullptr) const;
    boost::asio::awaitable<void> decline_pending(const std::string& chat_id) const;

    Parts p_;
    AnswerRenderer render_answer_;
    // Per chat: the check that it is idle and the opening of its round.
    KeyedLocks opening_;
};

}  // namespace velmora
