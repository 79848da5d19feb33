/*
 * Supplies the JSON codec definition for the command rule request.
 */
#include "core/api/req_command_rule.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqCreateCommandRule);
