#include "core/api/system_records.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqWindowClose);
VELMORA_JSON_IMPL(velmora::ReqWindowFullscreen);
VELMORA_JSON_IMPL(velmora::ReqWindowAttention);
VELMORA_JSON_IMPL(velmora::ReqAutoStart);
VELMORA_JSON_IMPL(velmora::ReqOpenUrl);
VELMORA_JSON_IMPL(velmora::ReqLocalPath);
VELMORA_JSON_IMPL(velmora::ReqNotify);
VELMORA_JSON_IMPL(velmora::ReqHaptic);
