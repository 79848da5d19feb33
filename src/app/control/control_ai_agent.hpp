// Controller of "/ai_agent": the images of the assistant's chats, read back
// as base64 or saved elsewhere.
#pragma once

#include "app/control/control_component.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class AiAgentController : public Controller {
public:
    std::string_view name() const override { return "AiAgentController"; }

    // 40087 for a path that is no image file under the chat folder.
    boost::asio::awaitable<ResultModel<RespAgentImageData>> image_read(ReqAgentImageRead req) const;
    // 40087 as above; 40088 for a blank target or a failed copy.
    boost::asio::awaitable<ResultModel<>> image_save(ReqAgentImageSave req) const;
};

}  // namespace velmora
