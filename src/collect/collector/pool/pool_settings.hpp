// The limits that both anchor pools read from the settings row each time.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class ConfigService;

// `job_ssh_pool_max_size`; 15 below 1 or without a settings row.
boost::asio::awaitable<std::size_t> pool_max_size(const ConfigService& config);
// `job_ssh_pool_idle_secs`; 15 s below 1 or without a settings row.
boost::asio::awaitable<std::chrono::seconds> pool_idle_limit(const ConfigService& config);

}  // namespace velmora
