// What layers above the inventory keep for a device goes with it: each entry
// gives, for a device id, the steps it adds to the device's delete
// transaction (after stopping whatever uses those rows).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/dao/dao_unit.hpp"

namespace velmora {

class AppRegistry;

using DeviceCascade = std::function<boost::asio::awaitable<std::vector<dao_unit::Step>>(std::string device_id)>;
// Registered by static initialisers; wired when the device service is installed.
using DeviceCascadeEntry = DeviceCascade (*)(AppRegistry&);
std::vector<DeviceCascadeEntry>& device_cascade_entries();

}  // namespace velmora
