// Entity service of table `snippet`.
#pragma once

#include "base/dao/dao_snippet.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class SnippetService : public BaseService<SnippetDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "SnippetService"; }
};

}  // namespace velmora
