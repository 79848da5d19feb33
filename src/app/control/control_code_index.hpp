// Controller of "/code_index": the status of the indexed folders, the rebuild
// of one, and the replacement of the whole folder list (screened, stored under
// the settings lock, then reloaded).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/control/control_component.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class CodeIndexService;
class ConfigService;

class CodeIndexController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    CodeIndexController(std::shared_ptr<ConfigService> config, std::shared_ptr<CodeIndexService> service)
        : config_(std::move(config)), service_(std::move(service)) {}
    std::string_view name() const override { return "CodeIndexController"; }
    std::int16_t phase() const override { return 200; }

    Task<ResultModel<std::vector<IndexDirStatus>>> status() const;
    ResultModel<> rebuild(const ReqRebuildIndexDir& req) const;
    // The problems of single folders, in order; they never fail the save.
    Task<ResultModel<std::vector<std::string>>> save_dirs(ReqSaveIndexDirs req) const;

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<CodeIndexService> service_;
};

}  // namespace velmora
