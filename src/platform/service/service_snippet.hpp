// Entity service of table `snippet`:
// cloud-sync participant of type 16 and exposed to the assistant (notify code 16).
#pragma once

#include "base/dao/dao_snippet.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class SnippetService : public BaseService<SnippetDao>,
                       public SyncParticipant<SnippetService, 16> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "SnippetService"; }
};

}  // namespace velmora
