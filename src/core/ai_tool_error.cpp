#include "core/ai_tool_error.hpp"

namespace velmora {

AiToolError::AiToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    switch (kind_) {
        case Kind::Cancelled: display_ = "tool cancelled: " + text_; break;
        case Kind::Denied: display_ = "tool denied: " + text_; break;
        case Kind::Execution: display_ = text_; break;
    }
}

}  // namespace velmora
