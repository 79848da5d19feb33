// The one component through which the assistant's desktop tools act on the
// local desktop: accessibility reads and element actions of the desktop
// layer, run off the asynchronous workers, with their log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "desktop/core/desktop_model.hpp"

namespace velmora {

class DesktopService : public BaseApp {
public:
    // The limits of a plain snapshot.
    static constexpr std::uint64_t kMaxNodes = 900;
    static constexpr std::uint64_t kMaxDepth = 24;

    std::string_view name() const override { return "DesktopService"; }

    boost::asio::awaitable<std::vector<DesktopWindow>> list_windows() const;
    boost::asio::awaitable<DesktopSnapshot> snapshot(std::optional<std::string> window_id) const;
    boost::asio::awaitable<DesktopSnapshot> snapshot_with(std::optional<std::string> window_id, std::uint64_t max_nodes,
                                                          std::uint64_t max_depth, bool probe_hidden) const;
    boost::asio::awaitable<void> focus_window(std::string window_id) const;
    boost::asio::awaitable<void> activate_window(std::optional<std::string> window_id) const;
    boost::asio::awaitable<ElementBox> element_box(std::uint64_t eid) const;
    boost::asio::awaitable<std::string> press_element(std::uint64_t eid) const;
    boost::asio::awaitable<void> focus_element(std::uint64_t eid) const;
    boost::asio::awaitable<void> set_element_text(std::uint64_t eid, std::string text) const;
};

}  // namespace velmora
