#include "core/api/terminal_records.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqSshShellOpen);
VELMORA_JSON_IMPL(velmora::ReqSshShellExec);
VELMORA_JSON_IMPL(velmora::ReqSshShellClose);
VELMORA_JSON_IMPL(velmora::RespSshShellExec);
VELMORA_JSON_IMPL(velmora::ReqSessionRecordDeleteBatch);
VELMORA_JSON_IMPL(velmora::ReqSessionRecordDeleteBefore);
VELMORA_JSON_IMPL(velmora::ReqSerialConfig);
VELMORA_JSON_IMPL(velmora::ReqSftpStartDrag);
VELMORA_JSON_IMPL(velmora::ReqSftpStartRemoteDrag);
