/*
 * Puts the codecs of the two records into this unit.
 */
#include "core/model/ws/open_step.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::OpenStep);
VELMORA_JSON_IMPL(velmora::RespRdpDesktopSize);
