// Controller of "/port_forward": the rules with their live status, and every
// change carried over to the running forwards (a save starts or stops the
// rule's forward in the background; a delete stops it first).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/control/control_base.hpp"
#include "platform/service/service_port_forward.hpp"

namespace velmora {

class ForwardManager;

class PortForwardController : public BaseControl<PortForwardService> {
public:
    PortForwardController(std::shared_ptr<PortForwardService> service, std::shared_ptr<ForwardManager> manager)
        : BaseControl(std::move(service)), manager_(std::move(manager)) {}
    std::string_view name() const override { return "PortForwardController"; }

    Task<ResultModel<std::vector<Model>>> select_all_live() const;
    ResultModel<std::vector<Model>> select_by_device(std::string device_id) const;
    Task<ResultModel<Row>> insert_rule(Model row) const;
    Task<ResultModel<Row>> update_rule(Model row) const;
    Task<ResultModel<>> delete_rule(std::string id) const;

    // Brings the rule's forward in line with the rule, in a task of its own.
    void spawn_sync(Model rule) const;

private:
    std::shared_ptr<ForwardManager> manager_;
};

}  // namespace velmora
