// Closes a tool call's card in the chat's user interface: once per call it
// marks the call done in the request's session, works out the call's final
// status and pushes the tool-call-done agent event.
#pragma once

#include <string>
#include <string_view>

#include "base/base_app.hpp"

namespace velmora {

class AiRunContext;

class ToolCallDonePush : public BaseApp {
public:
    std::string_view name() const override { return "ToolCallDonePush"; }
    // Never fails: an unknown request is logged and nothing is pushed.
    virtual void push_tool_call_done_event(const AiRunContext& run, const std::string& call_id,
                                           std::string result) const = 0;
};

}  // namespace velmora
