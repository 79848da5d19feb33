#include "core/model/ws/open_step.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::OpenSshStep);
VELMORA_JSON_IMPL(velmora::OpenTelnetStep);
VELMORA_JSON_IMPL(velmora::OpenRdpStep);
VELMORA_JSON_IMPL(velmora::RespRdpDesktopSize);
