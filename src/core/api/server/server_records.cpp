#include "core/api/server/account_records.hpp"
#include "core/api/server/market_records.hpp"
#include "core/api/server/system_config.hpp"
#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::server::SystemConfig);
VELMORA_JSON_IMPL(velmora::ReqAccountLogin);
VELMORA_JSON_IMPL(velmora::ReqAccountEmail);
VELMORA_JSON_IMPL(velmora::ReqAccountRegister);
VELMORA_JSON_IMPL(velmora::ReqAccountCode);
VELMORA_JSON_IMPL(velmora::ReqFeedback);
VELMORA_JSON_IMPL(velmora::ReqReportError);
VELMORA_JSON_IMPL(velmora::ReqOpenSite);
VELMORA_JSON_IMPL(velmora::RespAboutInfo);
VELMORA_JSON_IMPL(velmora::RespAccountToken);
VELMORA_JSON_IMPL(velmora::RespUserAccount);
VELMORA_JSON_IMPL(velmora::RespLoginUrl);
VELMORA_JSON_IMPL(velmora::ReqCloudSyncPrepare);
VELMORA_JSON_IMPL(velmora::CloudSyncChoice);
VELMORA_JSON_IMPL(velmora::ReqCloudSyncApply);
VELMORA_JSON_IMPL(velmora::RespCloudSyncConflict);
VELMORA_JSON_IMPL(velmora::RespCloudSyncPrepare);
VELMORA_JSON_IMPL(velmora::RespCloudSyncStatus);
VELMORA_JSON_IMPL(velmora::RespUserCloudSync);
VELMORA_JSON_IMPL(velmora::McpMarketItem);
VELMORA_JSON_IMPL(velmora::McpMarketEnvKey);
VELMORA_JSON_IMPL(velmora::ReqMcpMarketInstall);
VELMORA_JSON_IMPL(velmora::RespAiModelInfo);
VELMORA_JSON_IMPL(velmora::RespAiProviderInfo);
