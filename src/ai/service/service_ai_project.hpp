// Entity service of table `ai_project`: projects that group the chat list,
// their names and list order, and the project events (92 changed, 93 deleted).
// Exposed to the assistant (notify code 19).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dao/dao_ai_chat_2_project.hpp"
#include "base/dao/dao_ai_project.hpp"
#include "base/service/service_base.hpp"
#include "core/model/ws/resp_event.hpp"

namespace velmora {

class WsManager;

class AiProjectService : public BaseService<AiProjectDao> {
public:
    static constexpr std::size_t kNameChars = 40;

    AiProjectService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiProjectDao> dao,
                     std::shared_ptr<AiChat2ProjectDao> links)
        : BaseService(std::move(dao)), ws_(std::move(ws)), links_(std::move(links)) {}
    std::string_view name() const override { return "AiProjectService"; }

    // Trimmed and cut to 40 characters; 40017 when blank.
    static std::string normalize_name(std::string_view name);
    // At the end of the list: its sort is the number of projects before it.
    Task<Row> create(std::string name) const;
    // 40016 for an unknown id; sort and timestamp stay.
    Task<void> rename(std::string id, std::string name) const;
    // The project and its chat links in one unit; event 93.
    Task<void> remove(std::string id) const;
    // By sort, then newer first.
    std::vector<Model> list() const;
    void emit(const RespEventRowChange& event) const;

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<AiChat2ProjectDao> links_;
};

}  // namespace velmora
