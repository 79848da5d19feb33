// Bodies and answers of the local file routes: the text editor and copying
// picked files into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

struct ReqFileEditRead {
    std::string path;
};
VELMORA_JSON(ReqFileEditRead, (path))

struct ReqFileEditWrite {
    std::string path;
    std::string content;
    bool create = false;
};
VELMORA_JSON(ReqFileEditWrite, (path, content, create))
VELMORA_JSON_OPTIONS(ReqFileEditWrite, o) { o.defaults({"create"}); }

struct RespFileEditRead {
    std::string path;  // as the caller sent it
    std::string name;
    std::string content;
};
VELMORA_JSON(RespFileEditRead, (path, name, content))

struct ReqLocalCopyInto {
    std::string dest_dir;
    std::vector<std::string> sources;
};
VELMORA_JSON(ReqLocalCopyInto, (dest_dir, sources))
VELMORA_JSON_OPTIONS(ReqLocalCopyInto, o) { o.camel_case(); }

// "/system/diagnostics/export"
struct ReqDiagnosticsExport {
    std::string path;
};
VELMORA_JSON(ReqDiagnosticsExport, (path))

struct RespDiagnosticsExport {
    std::string path;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
VELMORA_JSON(RespDiagnosticsExport, (path, files, bytes))

}  // namespace velmora
