// One collection job (an indicator on a monitored device, that is one link
// row) as collectors, parsers, the callback and the scheduler see it: shared
// handles on the three rows, read afresh by every accessor. Whoever holds the
// job device's lock and the indicator's together takes the job device's first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/job_device.hpp"
#include "core/entity/job_device_2_indicator.hpp"
#include "core/entity/job_indicator.hpp"
#include "core/entity/job_indicator_alert.hpp"
#include "core/shared.hpp"

namespace velmora {

using JobIndicatorValue = entity::job_indicator_alert::JobIndicatorValue;
using entity::job_indicator::IndicatorArg;

class CollectContext {
public:
    CollectContext(Shared<entity::job_device::Model> job_device, Shared<entity::job_indicator::Model> job_indicator,
                   Shared<entity::job_device_2_indicator::Model> link)
        : job_device_(std::move(job_device)),
          job_indicator_(std::move(job_indicator)),
          link_(std::move(link)),
          arg_cache_(std::make_shared<ArgCache>()) {}

    std::string job_id() const { return link_.read()->id; }
    std::int64_t interval_secs() const { return link_.read()->interval_secs; }
    std::string job_device_id() const { return job_device_.read()->id; }
    std::string device_id() const { return job_device_.read()->device_id; }
    std::string job_indicator_id() const { return job_indicator_.read()->id; }
    std::int16_t protocol() const { return job_indicator_.read()->protocol; }
    std::int16_t parser_type() const { return job_indicator_.read()->parser_type; }
    std::string parse_expr() const { return job_indicator_.read()->parse_expr; }
    std::string transform_expr() const { return job_indicator_.read()->transform_expr; }
    // None for a null or undecodable argument.
    std::optional<IndicatorArg> arg() const;
    // The same without a copy: decoded once per change of the indicator row.
    std::shared_ptr<const IndicatorArg> shared_arg() const;
    // The argument's value when it holds more than white space, untrimmed.
    std::optional<std::string> script() const;
    // The job device's flag, then the indicator's.
    bool enabled() const;

    // A new sample of this job: new id, now, the current job device and indicator ids.
    JobIndicatorValue new_value(std::optional<std::string> value, bool success, std::optional<std::string> error) const;

    const Shared<entity::job_device::Model>& job_device() const { return job_device_; }
    const Shared<entity::job_indicator::Model>& job_indicator() const { return job_indicator_; }
    const Shared<entity::job_device_2_indicator::Model>& job_device_2_indicator() const { return link_; }

private:
    // The decoded argument and the indicator row's version it was read at;
    // shared by the copies of this context.
    struct ArgCache {
        std::mutex mutex;
        bool filled = false;
        std::uint64_t version = 0;
        std::shared_ptr<const IndicatorArg> arg;
    };

    Shared<entity::job_device::Model> job_device_;
    Shared<entity::job_indicator::Model> job_indicator_;
    Shared<entity::job_device_2_indicator::Model> link_;
    std::shared_ptr<ArgCache> arg_cache_;
};

// The scheduler's unit: jobs of one target (job device and protocol) and one
// period, run together. The member list is shared with every run.
struct JobModel {
    using Members = Shared<std::vector<CollectContext>>;

    std::string target_id;
    Members contexts;
    std::uint64_t period_secs = 0;

    // Periods run from 60 s up to ten years: a longer one (2^63-1 is a valid
    // interval) would overflow the runner's millisecond arithmetic.
    static constexpr std::uint64_t kMinPeriodSecs = 60;
    static constexpr std::uint64_t kMaxPeriodSecs = 10ULL * 365 * 24 * 3600;
    static std::uint64_t period_of(std::int64_t interval_secs);
    static std::uint64_t period_of(std::uint64_t period_secs);

    // "{job device id}:{protocol}".
    static std::string target_id_of(const CollectContext& ctx);
    static JobModel make(CollectContext ctx, std::uint64_t period_secs);
};

}  // namespace velmora
