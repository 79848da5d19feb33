// The contract of a monitoring collector: one per indicator protocol. A probe
// that runs and fails is a sample with success false; an error (thrown) means
// the job could not be probed at all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "collect/dto/collect_context.hpp"

namespace velmora {

using entity::job_indicator::IndicatorArgTemplate;

class Collector {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    virtual ~Collector() = default;
    virtual std::string_view collector_name() const = 0;
    virtual std::int16_t get_protocol() const = 0;
    virtual IndicatorArgTemplate get_arg_template() const = 0;
    virtual Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const = 0;
    // True when the jobs of one target share one login: they are then
    // collected strictly one after another, never beside each other.
    virtual bool shares_session() const { return false; }
    // What a user's run-once asks for; the same as `collection` unless a
    // collector has a manual mode of its own.
    virtual Task<std::vector<JobIndicatorValue>> collection_manual(const CollectContext& ctx) const {
        co_return co_await collection(ctx);
    }
};

}  // namespace velmora
