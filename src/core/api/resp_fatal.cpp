/*
 * Supplies the JSON codec definitions for both fatal-state records.
 */
#include "core/api/resp_fatal.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::RespFatalError);
VELMORA_JSON_IMPL(velmora::RespRunMarker);
