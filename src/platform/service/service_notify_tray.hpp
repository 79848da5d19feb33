// The desktop-notification channel of alert notices.
#pragma once

#include <memory>
#include <string_view>

#include "base/base_app.hpp"

namespace velmora {

class DesktopShell;

class NotifyTrayService : public BaseApp {
public:
    explicit NotifyTrayService(std::shared_ptr<DesktopShell> shell) : shell_(std::move(shell)) {}
    std::string_view name() const override { return "NotifyTrayService"; }

    // Shows one notification; the shell's error when it cannot.
    void notify(std::string_view title, std::string_view body) const;

private:
    std::shared_ptr<DesktopShell> shell_;
};

}  // namespace velmora
