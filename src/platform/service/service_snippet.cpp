#include "platform/service/service_snippet.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(SnippetService, SnippetDao);

}  // namespace velmora
