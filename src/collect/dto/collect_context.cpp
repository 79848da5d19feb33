#include "collect/dto/collect_context.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/id_factory.hpp"
#include "core/time_util.hpp"

namespace velmora {

std::shared_ptr<const IndicatorArg> CollectContext::shared_arg() const {
    auto guard = job_indicator_.read();
    // Under the read lock no write is under way: the version names this row.
    const auto version = job_indicator_.version();
    {
        std::lock_guard lock(arg_cache_->mutex);
        if (arg_cache_->filled && arg_cache_->version == version) return arg_cache_->arg;
    }
    std::shared_ptr<const IndicatorArg> made;
    try {
        if (auto a = entity::job_indicator::get_arg(*guard)) made = std::make_shared<const IndicatorArg>(std::move(*a));
    } catch (...) {
    }
    std::lock_guard lock(arg_cache_->mutex);
    arg_cache_->filled = true;
    arg_cache_->version = version;
    arg_cache_->arg = made;
    return made;
}

std::optional<IndicatorArg> CollectContext::arg() const {
    if (auto a = shared_arg()) return *a;
    return std::nullopt;
}

std::optional<std::string> CollectContext::script() const {
    auto a = arg();
    if (!a || a->value.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    return std::move(a->value);
}

bool CollectContext::enabled() const {
    if (!job_device_.read()->enabled) return false;
    return job_indicator_.read()->enabled;
}

JobIndicatorValue CollectContext::new_value(std::optional<std::string> value, bool success,
                                            std::optional<std::string> error) const {
    JobIndicatorValue v;
    v.id = id_factory::uuid();
    {
        auto device = job_device_.read();
        v.job_device_id = device->id;
        v.updated_at = time_util::now_millis();
        auto indicator = job_indicator_.read();
        v.job_indicator_id = indicator->id;
    }
    v.success = success;
    v.value = std::move(value);
    v.error = std::move(error);
    return v;
}

std::uint64_t JobModel::period_of(std::int64_t interval_secs) {
    return interval_secs <= 0 ? kMinPeriodSecs : period_of(static_cast<std::uint64_t>(interval_secs));
}

std::uint64_t JobModel::period_of(std::uint64_t period_secs) {
    return std::clamp(period_secs, kMinPeriodSecs, kMaxPeriodSecs);
}

std::string JobModel::target_id_of(const CollectContext& ctx) {
    return ctx.job_device_id() + ":" + std::to_string(ctx.protocol());
}

JobModel JobModel::make(CollectContext ctx, std::uint64_t period_secs) {
    auto target = target_id_of(ctx);
    return JobModel{std::move(target), Shared<std::vector<CollectContext>>(std::vector<CollectContext>{std::move(ctx)}),
                    period_secs};
}

}  // namespace velmora
