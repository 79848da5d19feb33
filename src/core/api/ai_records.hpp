// Bodies of the assistant's data routes: projects and chat links.
#pragma once

#include <string>

#include "core/json/record.hpp"

namespace velmora {

struct ReqAiProjectCreate {
    std::string name;
};
VELMORA_JSON(ReqAiProjectCreate, (name))

struct ReqAiProjectRename {
    std::string id;
    std::string name;
};
VELMORA_JSON(ReqAiProjectRename, (id, name))

struct ReqAiChat2ProjectSet {
    std::string chat_id;
    std::string project_id;
};
VELMORA_JSON(ReqAiChat2ProjectSet, (chat_id, project_id))
VELMORA_JSON_OPTIONS(ReqAiChat2ProjectSet, o) { o.camel_case(); }

}  // namespace velmora
