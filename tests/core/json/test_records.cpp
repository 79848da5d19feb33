#include "core/json/test_records.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::test::Model);
VELMORA_JSON_IMPL(velmora::test::ReqGroupSet);
VELMORA_JSON_IMPL(velmora::test::Device);
VELMORA_JSON_IMPL(velmora::test::ReqDevice);
VELMORA_JSON_IMPL(velmora::test::RespAgentBase);
VELMORA_JSON_IMPL(velmora::test::RespAgentRunBase);
VELMORA_JSON_IMPL(velmora::test::RespAgentStatus);
VELMORA_JSON_IMPL(velmora::test::RespAgentQuestion);
VELMORA_JSON_IMPL(velmora::test::ReqRefs);
VELMORA_JSON_IMPL(velmora::test::ConfirmMode);
VELMORA_JSON_IMPL(velmora::test::FileKind);
VELMORA_JSON_IMPL(velmora::test::Stage);
VELMORA_JSON_IMPL(velmora::test::Entry);
