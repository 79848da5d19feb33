/*
 * Copies settings requests into a settings row held in memory; loading and storing that row is
 * left to the caller. The request type picks the apply_save overload, and since each overload
 * touches only its own columns, saving one group leaves the others as they were. Numbers out of
 * range are corrected silently, while an unknown model role is the one value refused with an
 * error.
 */
#include "core/api/req_config.hpp"

#include <algorithm>
#include <string>

#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqSaveNotify);
VELMORA_JSON_IMPL(velmora::ReqSaveSystem);
VELMORA_JSON_IMPL(velmora::ReqSaveSuggest);
VELMORA_JSON_IMPL(velmora::ReqSaveJobAlert);
VELMORA_JSON_IMPL(velmora::ReqSaveCodeIndex);
VELMORA_JSON_IMPL(velmora::ReqSaveRoleModel);
VELMORA_JSON_IMPL(velmora::ReqSaveJobCollect);
VELMORA_JSON_IMPL(velmora::ReqSaveJobSshPool);
VELMORA_JSON_IMPL(velmora::ReqSaveAuditPolicy);
VELMORA_JSON_IMPL(velmora::ReqSaveCloseAction);
VELMORA_JSON_IMPL(velmora::ReqSaveJobDiscover);

namespace velmora {

using entity::config::Model;
using entity::config::trim_option;

namespace {
// Callers name T explicitly because the request field and the int literals would otherwise deduce
// different types. The bounds must satisfy lo <= hi, as std::clamp requires.
template <class T>
T clamped(T v, T lo, T hi) {
    return std::clamp(v, lo, hi);
}
}  // namespace

void check_role(const ReqSaveRoleModel& req) {
    // The unsigned cast covers negatives with one comparison: -1 becomes 65535 and is refused,
    // while the message still shows -1.
    if (static_cast<std::uint16_t>(req.role) > 3) throw Error("unknown model role: " + std::to_string(req.role));
}

void apply_save(const ReqSaveNotify& req, Model& row) {
    row.notify_email = trim_option(req.email);
    row.notify_enabled = req.enabled;
    row.notify_tray_enabled = req.tray_enabled;
    row.notify_webhook_enabled = req.webhook_enabled;
    row.notify_webhook_kind = req.webhook_kind;
    row.notify_webhook_url = trim_option(req.webhook_url);
    row.notify_webhook_extra = trim_option(req.webhook_extra);
}

void apply_save(const ReqSaveSystem& req, Model& row) {
    // Compared as unsigned, so negative codes are out of range too.
    row.system_language = static_cast<std::uint16_t>(req.system_language) > 11 ? 1 : req.system_language;
    row.local_shell_id = trim_option(req.local_shell_id);
    // Unlike the language code, which falls back to a fixed value, this goes to the nearest bound:
    // 5 becomes 10 and 250 becomes 100.
    row.shell_cpu_percent = clamped<std::int16_t>(req.shell_cpu_percent, 10, 100);
}

void apply_save(const ReqSaveSuggest& req, Model& row) {
    row.suggest_enabled = req.enabled;
    row.suggest_count = clamped<std::int16_t>(req.count, 1, 10);
}

void apply_save(const ReqSaveJobAlert& req, Model& row) {
    row.job_alert_ai_provide_id = trim_option(req.ai_provide_id);
    // An absent limit keeps the row's value, but a sent 0 is a value and becomes 1.
    if (req.retention_days) row.job_alert_retention_days = clamped<std::int32_t>(*req.retention_days, 1, 3650);
    if (req.retention_rows) row.job_alert_retention_rows = clamped<std::int64_t>(*req.retention_rows, 1000, 10'000'000);
}

void apply_save(const ReqSaveCodeIndex& req, Model& row) {
    row.index_ignore = trim_option(req.ignore);
    row.index_include_tests = req.include_tests;
}

void apply_save(const ReqSaveRoleModel& req, Model& row) {
    // Runs before the first assignment, so a refused role leaves the row untouched, and the
    // default branch below can only mean role 3.
    check_role(req);
    auto provide_id = trim_option(req.ai_provide_id);
    switch (req.role) {
        case 0:
            row.vision_use_cloud = req.use_cloud;
            row.vision_local_ai_provide_id = std::move(provide_id);
            break;
        case 1:
            row.image_gen_use_cloud = req.use_cloud;
            row.image_gen_local_ai_provide_id = std::move(provide_id);
            break;
        case 2:
            row.embedding_use_cloud = req.use_cloud;
            row.embedding_local_ai_provide_id = std::move(provide_id);
            // A missing, zero or negative dimension clears the column instead of keeping the old
            // one; 1024 is stored as sent.
            row.embedding_local_dim = req.dim && *req.dim > 0 ? req.dim : std::nullopt;
            break;
        default:
            row.assist_use_cloud = req.use_cloud;
            row.assist_local_ai_provide_id = std::move(provide_id);
            break;
    }
}

void apply_save(const ReqSaveJobCollect& req, Model& row) {
    // A request left at its initial 0 therefore stores 5, the lower bound.
    row.job_exec_timeout_secs = clamped<std::int64_t>(req.exec_timeout_secs, 5, 300);
    row.job_worker_parallelism = clamped<std::int16_t>(req.worker_parallelism, 1, 200);
    row.job_indicator_value_cache_size = clamped<std::int16_t>(req.indicator_value_cache_size, 12, 500);
}

void apply_save(const ReqSaveJobSshPool& req, Model& row) {
    row.job_ssh_pool_max_size = clamped<std::int16_t>(req.max_size, 1, 100);
    row.job_ssh_pool_idle_secs = clamped<std::int64_t>(req.idle_secs, 5, 600);
}

void apply_save(const ReqSaveAuditPolicy& req, Model& row) { row.audit_policy = trim_option(req.audit_policy); }

void apply_save(const ReqSaveCloseAction& req, Model& row) {
    row.close_action = clamped<std::int16_t>(req.close_action, 0, 2);
}

void apply_save(const ReqSaveJobDiscover& req, Model& row) {
    row.job_discover_parallelism = clamped<std::int16_t>(req.parallelism, 1, 10);
    row.job_discover_ai_provide_id = trim_option(req.ai_provide_id);
}

}  // namespace velmora
