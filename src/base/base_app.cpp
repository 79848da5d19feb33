/*
 * The default start and exit steps complete at once, doing nothing.
 */
#include "base/base_app.hpp"

namespace velmora {

boost::asio::awaitable<void> BaseApp::start() { co_return; }
boost::asio::awaitable<void> BaseApp::on_exit() { co_return; }

}  // namespace velmora
