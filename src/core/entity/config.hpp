// Entity of table `config`: the settings row. Memory fields are filled from
// the account service and never stored; defaults are those the upgrade steps
// give the columns they add. Keys marked Missing may be left out of its JSON
// form (they read as the field's initial value); the operations of the row are
// in core/entity/config_ops.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::json {
class Writer;
}

namespace velmora::entity::config {

VELMORA_ENTITY(Model, "config",
    (std::string, id)
    (std::int16_t, suggest_count)
    (bool, suggest_enabled)
    (std::optional<std::string>, login_url, Memory | Missing)
    (bool, index_include_tests, DbDefault("0") | Missing)
    (std::optional<std::string>, portal_url, Memory | Missing)
    (std::optional<std::int32_t>, embedding_dim, Memory | Missing)
    (std::optional<std::int32_t>, embedding_batch_size, Memory | Missing)
    (std::optional<std::string>, vision_ai_provide_id, Memory | Missing)
    (std::optional<std::int32_t>, vision_max_pixels, Memory | Missing)
    (std::optional<std::int32_t>, vision_jpeg_quality, Memory | Missing)
    (std::optional<std::string>, image_gen_ai_provide_id, Memory | Missing)
    (std::optional<std::string>, suggest_ai_provide_id, Memory | Missing)
    (std::optional<std::string>, embedding_ai_provide_id, Memory | Missing)
    (std::optional<std::string>, assist_ai_provide_id, Memory | Missing)
    (std::optional<std::string>, tool_mirror_url, Memory | Missing)
    (bool, vision_use_cloud, DbDefault("1") | Init(1) | Missing)
    (std::optional<std::string>, vision_local_ai_provide_id, Missing)
    (bool, image_gen_use_cloud, DbDefault("1") | Init(1) | Missing)
    (std::optional<std::string>, image_gen_local_ai_provide_id, Missing)
    (bool, embedding_use_cloud, DbDefault("1") | Init(1) | Missing)
    (std::optional<std::string>, embedding_local_ai_provide_id, Missing)
    (std::optional<std::int32_t>, embedding_local_dim, Missing)
    (bool, assist_use_cloud, DbDefault("1") | Init(1) | Missing)
    (std::optional<std::string>, assist_local_ai_provide_id, Missing)
    (std::optional<std::string>, index_ignore, Missing)
    (std::optional<std::string>, index_dirs, Missing)
    (std::int16_t, system_language)
    (std::optional<std::string>, local_shell_id)
    (bool, open_here_enabled, DbDefault("1") | Init(1) | Missing)
    (std::int16_t, shell_cpu_percent, DbDefault("0") | Missing)
    (std::optional<std::string>, client_device_id, Missing)
    (std::string, danger_words)
    (std::optional<std::string>, web_fetch_trusted_hosts, Missing)
    (std::optional<std::string>, confirm_prefix_skip_tokens, Missing)
    (std::optional<std::string>, confirm_prefix_tools, Missing)
    (std::optional<std::string>, audit_policy, Missing)
    (std::int64_t, job_exec_timeout_secs)
    (std::int16_t, job_worker_parallelism)
    (std::int16_t, job_ssh_pool_max_size)
    (std::int64_t, job_ssh_pool_idle_secs)
    (std::int16_t, job_discover_parallelism)
    (std::int16_t, job_indicator_value_cache_size)
    (std::optional<std::string>, job_alert_ai_provide_id)
    (std::optional<std::string>, job_discover_ai_provide_id)
    (std::int16_t, redis_db)
    (std::int32_t, redis_port)
    (std::string, redis_host)
    (bool, redis_enabled)
    (std::optional<std::string>, redis_username)
    (std::optional<std::string>, redis_password, Secret)
    (std::int16_t, redis_job_indicator_value_cache_size)
    (std::int64_t, redis_job_indicator_value_retention_secs)
    (bool, notify_enabled)
    (std::optional<std::string>, notify_email)
    (std::int16_t, close_action)
    (bool, notify_tray_enabled, Missing)
    (bool, notify_webhook_enabled, Missing)
    (std::int16_t, notify_webhook_kind, Missing)
    (std::optional<std::string>, notify_webhook_url, Secret | Missing)
    (std::optional<std::string>, notify_webhook_extra, Secret | Missing)
    (std::int64_t, job_heartbeat_at, DbDefault("0") | Missing)
    (std::int32_t, job_alert_retention_days, DbDefault("90") | Init(90) | Missing)
    (std::int64_t, job_alert_retention_rows, DbDefault("100000") | Init(100000) | Missing));

// The JSON text form carries "<redacted>" in place of a stored password; the
// tree form (json::to_value) carries the values as they are.
void json_write(json::Writer& w, const Model& row);

// Id of the one settings row.
inline constexpr std::string_view kRowId = "000000";

}  // namespace velmora::entity::config
