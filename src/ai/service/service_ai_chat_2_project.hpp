// Entity service of table `ai_chat_2_project`: a chat's place in a project.
// A chat is in at most one project; the link changes of one chat are
// serialised, and each is one unit of writes followed by its events.
// Exposed to the assistant (notify code 33).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dao/dao_ai_chat_2_project.hpp"
#include "base/dao/dao_ai_project.hpp"
#include "base/keyed_lock.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class WsManager;

class AiChat2ProjectService : public BaseService<AiChat2ProjectDao> {
public:
    AiChat2ProjectService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiProjectDao> projects,
                          std::shared_ptr<AiChat2ProjectDao> dao)
        : BaseService(std::move(dao)), ws_(std::move(ws)), projects_(std::move(projects)) {}
    std::string_view name() const override { return "AiChat2ProjectService"; }

    // The chat's links to other projects go; a link to the project is made
    // unless one exists. 40016 for a project that does not exist. Events 92
    // per project that lost or gained the chat, then 90 when a link was made.
    Task<void> set_project(std::string chat_id, std::string project_id) const;
    // Every link of the chat: 92 per project, then 90; nothing when unlinked.
    Task<void> unset(std::string chat_id) const;
    std::vector<Model> find_by_chat(const std::string& chat_id) const;
    std::vector<Model> list() const;
    void emit_project(std::string project_id) const;
    void emit_chat(std::string chat_id) const;

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<AiProjectDao> projects_;
    KeyedLocks chat_locks_;
};

}  // namespace velmora
