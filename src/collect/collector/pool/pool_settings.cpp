#include "collect/collector/pool/pool_settings.hpp"

#include "platform/service/service_config.hpp"

namespace velmora {

boost::asio::awaitable<std::size_t> pool_max_size(const ConfigService& config) {
    auto row = co_await config.select_config();
    co_return row && row->job_ssh_pool_max_size >= 1 ? static_cast<std::size_t>(row->job_ssh_pool_max_size) : 15;
}

boost::asio::awaitable<std::chrono::seconds> pool_idle_limit(const ConfigService& config) {
    auto row = co_await config.select_config();
    co_return row && row->job_ssh_pool_idle_secs >= 1 ? std::chrono::seconds(row->job_ssh_pool_idle_secs)
                                                      : std::chrono::seconds(15);
}

}  // namespace velmora
