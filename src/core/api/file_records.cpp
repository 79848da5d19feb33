/*
 * Supplies the JSON codec definitions for the file editor, local copy and diagnostics export
 * records.
 */
#include "core/api/file_records.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqFileEditRead);
VELMORA_JSON_IMPL(velmora::ReqFileEditWrite);
VELMORA_JSON_IMPL(velmora::RespFileEditRead);
VELMORA_JSON_IMPL(velmora::ReqLocalCopyInto);
VELMORA_JSON_IMPL(velmora::ReqDiagnosticsExport);
VELMORA_JSON_IMPL(velmora::RespDiagnosticsExport);
