#include "core/api/ai_records.hpp"

#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqAiProjectCreate);
VELMORA_JSON_IMPL(velmora::ReqAiProjectRename);
VELMORA_JSON_IMPL(velmora::ReqAiChat2ProjectSet);
VELMORA_JSON_IMPL(velmora::RespPlanRun);
VELMORA_JSON_IMPL(velmora::ReqAiFileChangeAction);
VELMORA_JSON_IMPL(velmora::RespAiFileChangeView);
VELMORA_JSON_IMPL(velmora::ReqAgentImageRead);
VELMORA_JSON_IMPL(velmora::ReqAgentImageSave);
VELMORA_JSON_IMPL(velmora::ReqShellDaemonStop);
VELMORA_JSON_IMPL(velmora::ReqCommandSuggest);
VELMORA_JSON_IMPL(velmora::ReqCancelGenerateSkill);
VELMORA_JSON_IMPL(velmora::RespAgentImageData);
VELMORA_JSON_IMPL(velmora::RespAiMcpServerRuntime);
VELMORA_JSON_IMPL(velmora::ReqSaveIndexDirs);
VELMORA_JSON_IMPL(velmora::ReqRebuildIndexDir);
VELMORA_JSON_IMPL(velmora::IndexDirStatus);
VELMORA_JSON_IMPL(velmora::RespAiMcpServerTools);
