// Routes of the local terminal: the shells it can start and their histories.
#pragma once

#include <string>
#include <vector>

#include "app/control/control_component.hpp"
#include "platform/service/service_shell.hpp"
#include "platform/service/service_shell_history.hpp"

namespace velmora {

class ShellController : public Controller {
public:
    ShellController(std::shared_ptr<ShellService> shells, std::shared_ptr<ShellHistoryService> history)
        : shells_(std::move(shells)), history_(std::move(history)) {}
    std::string_view name() const override { return "ShellController"; }

    ResultModel<std::vector<ShellDescr>> discover() const;
    boost::asio::awaitable<ResultModel<std::vector<std::string>>> cmd_history(std::string shell_id) const;

private:
    std::shared_ptr<ShellService> shells_;
    std::shared_ptr<ShellHistoryService> history_;
};

}  // namespace velmora
