// The stage texts of the in-process JavaScript runtime, embedded at build
// time: the shims, docx (defines `docx`) and PptxGenJS (defines `PptxGenJS`
// and `JSZip`).
#pragma once

#include <string_view>

namespace velmora::js_assets {

extern const std::string_view kShims;
extern const std::string_view kDocx;
extern const std::string_view kPptx;

}  // namespace velmora::js_assets
