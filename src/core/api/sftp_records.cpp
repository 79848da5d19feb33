#include "core/api/sftp_records.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::RespSftpTfProgress);
VELMORA_JSON_IMPL(velmora::RespSftpFileCopy);
VELMORA_JSON_IMPL(velmora::RespSftpFilePaste);
