// Controller of "/snippet".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_snippet.hpp"

namespace velmora {

class SnippetController : public BaseControl<SnippetService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "SnippetController"; }
};

}  // namespace velmora
