// Bodies of the settings routes that each save one group of columns of the
// settings row, and how each group is written into the row: optional texts
// trimmed (blank clears the column), numbers brought into their range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/config.hpp"
#include "core/json/record.hpp"

namespace velmora {

// "/config/save_notify"
struct ReqSaveNotify {
    std::optional<std::string> email;
    bool enabled = false;
    bool tray_enabled = false;
    bool webhook_enabled = false;
    std::int16_t webhook_kind = 0;  // stored unchanged
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_extra;
};
VELMORA_JSON(ReqSaveNotify, (email, enabled, tray_enabled, webhook_enabled, webhook_kind, webhook_url, webhook_extra))

// "/config/save_system"
struct ReqSaveSystem {
    std::int16_t system_language = 0;  // outside 0..11: 1
    std::optional<std::string> local_shell_id;
    std::int16_t shell_cpu_percent = 0;  // 10..100
};
VELMORA_JSON(ReqSaveSystem, (system_language, local_shell_id, shell_cpu_percent))

// "/config/save_suggest"
struct ReqSaveSuggest {
    bool enabled = false;
    std::int16_t count = 0;  // 1..10
};
VELMORA_JSON(ReqSaveSuggest, (enabled, count))

// "/config/save_job_alert"
struct ReqSaveJobAlert {
    std::optional<std::string> ai_provide_id;
    // How much closed alert history is kept; left out, the stored values stay.
    std::optional<std::int32_t> retention_days;  // 1..3650
    std::optional<std::int64_t> retention_rows;  // 1000..10000000
};
VELMORA_JSON(ReqSaveJobAlert, (ai_provide_id, retention_days, retention_rows))

// "/config/save_code_index"
struct ReqSaveCodeIndex {
    std::optional<std::string> ignore;
    bool include_tests = false;
};
VELMORA_JSON(ReqSaveCodeIndex, (ignore, include_tests))

// "/config/save_role_model". role: 0 vision, 1 image generation, 2 embeddings, 3 assist.
struct ReqSaveRoleModel {
    std::int16_t role = 0;
    bool use_cloud = false;
    std::optional<std::int32_t> dim;  // role 2 only
    std::optional<std::string> ai_provide_id;
};
VELMORA_JSON(ReqSaveRoleModel, (role, use_cloud, dim, ai_provide_id))

// "/config/save_job_collect"
struct ReqSaveJobCollect {
    std::int64_t exec_timeout_secs = 0;           // 5..300
    std::int16_t worker_parallelism = 0;          // 1..200
    std::int16_t indicator_value_cache_size = 0;  // 12..500
};
VELMORA_JSON(ReqSaveJobCollect, (exec_timeout_secs, worker_parallelism, indicator_value_cache_size))

// "/config/save_job_ssh_pool"
struct ReqSaveJobSshPool {
    std::int16_t max_size = 0;   // 1..100
    std::int64_t idle_secs = 0;  // 5..600
};
VELMORA_JSON(ReqSaveJobSshPool, (max_size, idle_secs))

// "/config/save_audit_policy"
struct ReqSaveAuditPolicy {
    std::optional<std::string> audit_policy;
};
VELMORA_JSON(ReqSaveAuditPolicy, (audit_policy))

// "/config/save_close_action"
struct ReqSaveCloseAction {
    std::int16_t close_action = 0;  // 0..2
};
VELMORA_JSON(ReqSaveCloseAction, (close_action))

// "/config/save_job_discover"
struct ReqSaveJobDiscover {
    std::int16_t parallelism = 0;  // 1..10
    std::optional<std::string> ai_provide_id;
};
VELMORA_JSON(ReqSaveJobDiscover, (parallelism, ai_provide_id))

// camelCase keys; optional values may be left out, also at the end of an array.
VELMORA_JSON_OPTIONS(ReqSaveNotify, o) { o.camel_case().defaults({"email", "webhook_url", "webhook_extra"}); }
VELMORA_JSON_OPTIONS(ReqSaveSystem, o) { o.camel_case().defaults({"local_shell_id"}); }
VELMORA_JSON_OPTIONS(ReqSaveSuggest, o) { o.camel_case(); }
VELMORA_JSON_OPTIONS(ReqSaveJobAlert, o) { o.camel_case().defaults({"ai_provide_id", "retention_days", "retention_rows"}); }
VELMORA_JSON_OPTIONS(ReqSaveCodeIndex, o) { o.camel_case().defaults({"ignore"}); }
VELMORA_JSON_OPTIONS(ReqSaveRoleModel, o) { o.camel_case().defaults({"dim", "ai_provide_id"}); }
VELMORA_JSON_OPTIONS(ReqSaveJobCollect, o) { o.camel_case(); }
VELMORA_JSON_OPTIONS(ReqSaveJobSshPool, o) { o.camel_case(); }
VELMORA_JSON_OPTIONS(ReqSaveAuditPolicy, o) { o.camel_case().defaults({"audit_policy"}); }
VELMORA_JSON_OPTIONS(ReqSaveCloseAction, o) { o.camel_case(); }
VELMORA_JSON_OPTIONS(ReqSaveJobDiscover, o) { o.camel_case().defaults({"ai_provide_id"}); }

// Refuses a role outside 0..3 with "unknown model role: {}"; run before any read or write.
void check_role(const ReqSaveRoleModel& req);

// Each writes its record's group of columns into `row` and nothing else.
void apply_save(const ReqSaveNotify& req, entity::config::Model& row);
void apply_save(const ReqSaveSystem& req, entity::config::Model& row);
void apply_save(const ReqSaveSuggest& req, entity::config::Model& row);
void apply_save(const ReqSaveJobAlert& req, entity::config::Model& row);
void apply_save(const ReqSaveCodeIndex& req, entity::config::Model& row);
void apply_save(const ReqSaveRoleModel& req, entity::config::Model& row);
void apply_save(const ReqSaveJobCollect& req, entity::config::Model& row);
void apply_save(const ReqSaveJobSshPool& req, entity::config::Model& row);
void apply_save(const ReqSaveAuditPolicy& req, entity::config::Model& row);
void apply_save(const ReqSaveCloseAction& req, entity::config::Model& row);
void apply_save(const ReqSaveJobDiscover& req, entity::config::Model& row);

}  // namespace velmora
