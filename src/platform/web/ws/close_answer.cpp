#include "platform/web/ws/close_answer.hpp"

#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

CloseAnswer::CloseAnswer(std::shared_ptr<WsManager> ws, WsSocketPtr socket, std::int16_t type, std::string session_id,
                         std::string payload_json)
    : state_(std::make_shared<State>()) {
    state_->ws = std::move(ws);
    state_->socket = std::move(socket);
    state_->type = type;
    state_->session_id = std::move(session_id);
    state_->payload_json = std::move(payload_json);
}

bool CloseAnswer::take() const {
    if (state_->sent.exchange(true)) return false;
    return state_->socket->connected();
}

void CloseAnswer::send() const {
    if (!take()) return;
    state_->ws->send_text(*state_->socket, state_->type, state_->session_id, state_->payload_json);
}

boost::asio::awaitable<void> CloseAnswer::send_behind_output() const {
    if (!take()) co_return;
    co_await state_->ws->send_msg_wait(state_->socket, state_->type, state_->session_id, state_->payload_json);
}

}  // namespace velmora
