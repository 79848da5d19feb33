// Records of the account: the local account routes' bodies, the answers of the
// account service, and the cloud-sync bodies and items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace velmora {

struct ReqAccountLogin {
    std::string email;
    std::string password;
    bool operator==(const ReqAccountLogin&) const = default;
};
VELMORA_JSON(ReqAccountLogin, (email, password))

// Registration and reset codes.
struct ReqAccountEmail {
    std::string email;
    bool operator==(const ReqAccountEmail&) const = default;
};
VELMORA_JSON(ReqAccountEmail, (email))

// Registration and password reset.
struct ReqAccountRegister {
    std::string email;
    std::string password;
    std::string code;
    bool operator==(const ReqAccountRegister&) const = default;
};
VELMORA_JSON(ReqAccountRegister, (email, password, code))

// Account deletion.
struct ReqAccountCode {
    std::string code;
    bool operator==(const ReqAccountCode&) const = default;
};
VELMORA_JSON(ReqAccountCode, (code))

struct ReqFeedback {
    std::string content;
    bool operator==(const ReqFeedback&) const = default;
};
VELMORA_JSON(ReqFeedback, (content))

struct ReqReportError {
    std::string source;
    std::string message;
    std::optional<std::string> stack;
    bool operator==(const ReqReportError&) const = default;
};
VELMORA_JSON(ReqReportError, (source, message, stack))

// "/account/open_site?kind=": website, privacy or terms.
struct ReqOpenSite {
    std::string kind;
    bool operator==(const ReqOpenSite&) const = default;
};
VELMORA_JSON(ReqOpenSite, (kind))

// The About page: the three addresses are all present or all null.
struct RespAboutInfo {
    std::string version;
    std::string platform;
    std::optional<std::string> website_url;
    std::optional<std::string> privacy_url;
    std::optional<std::string> terms_url;
    bool operator==(const RespAboutInfo&) const = default;
};
VELMORA_JSON(RespAboutInfo, (version, platform, website_url, privacy_url, terms_url))
VELMORA_JSON_OPTIONS(RespAboutInfo, o) { o.camel_case(); }

// The data of a client login or a user registration.
struct RespAccountToken {
    std::string token;
    bool operator==(const RespAccountToken&) const = default;
};
VELMORA_JSON(RespAccountToken, (token))

// The signed-in user; both keys always written.
struct RespUserAccount {
    std::optional<std::string> id;
    std::optional<std::string> email;
    bool operator==(const RespUserAccount&) const = default;
};
VELMORA_JSON(RespUserAccount, (id, email))
VELMORA_JSON_OPTIONS(RespUserAccount, o) { o.defaults_all(); }

// The sign-in or account-centre page to open in the browser.
struct RespLoginUrl {
    std::string url;
    bool operator==(const RespLoginUrl&) const = default;
};
VELMORA_JSON(RespLoginUrl, (url))

// op: 1 synchronise both ways, 2 restore from the cloud.
struct ReqCloudSyncPrepare {
    std::int8_t op = 0;
    std::string password;
    bool operator==(const ReqCloudSyncPrepare&) const = default;
};
VELMORA_JSON(ReqCloudSyncPrepare, (op, password))

// side: 1 keeps the local row, 2 takes the cloud row.
struct CloudSyncChoice {
    std::int8_t sync_type = 0;
    std::string id;
    std::int8_t side = 0;
    bool operator==(const CloudSyncChoice&) const = default;
};
VELMORA_JSON(CloudSyncChoice, (sync_type, id, side))

struct ReqCloudSyncApply {
    std::int8_t op = 0;
    std::string password;
    std::vector<CloudSyncChoice> choices;
    bool operator==(const ReqCloudSyncApply&) const = default;
};
VELMORA_JSON(ReqCloudSyncApply, (op, password, choices))

struct RespCloudSyncConflict {
    std::int8_t sync_type = 0;
    std::string id;
    json::Value local;
    json::Value cloud;
    bool operator==(const RespCloudSyncConflict&) const = default;
};
VELMORA_JSON(RespCloudSyncConflict, (sync_type, id, local, cloud))

struct RespCloudSyncPrepare {
    std::vector<RespCloudSyncConflict> conflicts;
    bool operator==(const RespCloudSyncPrepare&) const = default;
};
VELMORA_JSON(RespCloudSyncPrepare, (conflicts))

struct RespCloudSyncStatus {
    bool has_backup = false;
    std::int64_t update_time = 0;
    bool operator==(const RespCloudSyncStatus&) const = default;
};
VELMORA_JSON(RespCloudSyncStatus, (has_backup, update_time))
VELMORA_JSON_OPTIONS(RespCloudSyncStatus, o) { o.camel_case(); }

// One encrypted list (or the verification record, type 0) of the cloud copy;
// the download's items and the upload's items have the same form.
struct RespUserCloudSync {
    std::int8_t type = 0;
    std::string payload;
    bool operator==(const RespUserCloudSync&) const = default;
};
VELMORA_JSON(RespUserCloudSync, (type, payload))
using ReqUserCloudSyncItem = RespUserCloudSync;

}  // namespace velmora
