// The rendering of semantic hits: head line, reuse notes, groups by file in
// score order and the batch-reading hint.
#include <gtest/gtest.h>

#include "ai/tools/code/tool_code_semantic.hpp"

namespace velmora::test {
namespace code_semantic_render_test {

using Target = ToolCodeSemantic::Target;
using Hit = ToolCodeSemantic::Hit;

// Compares the whole text that render builds from made-up hits, so a change in spacing or wording
// fails here. Hits are grouped by file, and a hint to read the files in one call follows when
// there are several.
Hit hit(float score, std::string path, std::uint64_t from, std::uint64_t to, std::string symbol = "f") {
    code_index::semantic::ChunkRow row;
    row.path = std::move(path);
    row.start_line = from;
    row.end_line = to;
    row.symbol = std::move(symbol);
    row.preview = "preview\nsecond";
    return {score, row};
}

TEST(CodeSemanticRender, GroupsNotesAndHint) {
    // The target "/r/" is the root itself, so no reuse note appears despite the flag, and a single
    // file gets no hint.
    const std::vector<Hit> one_file = {hit(0.5f, "a.cpp", 3, 8)};
    EXPECT_EQ(ToolCodeSemantic::render("/r", {{"/r/", std::nullopt}}, one_file, 7, true),
              "[code_semantic] /r (命中 1 条, 本次新编码 7 块)\na.cpp\n  3-8 f score=0.500\n    preview\nsecond\n");
    // a.cpp leads with 0.5 and brings its 0.125 hit along, ahead of b.cpp with 0.25.
    const std::vector<Hit> two = {hit(0.5f, "a.cpp", 100, 100), hit(0.25f, "b.cpp", 3, 8, "g"),
                                  hit(0.125f, "a.cpp", 300, 310)};
    // The hint names the first target's folder. Each range gets 20 lines on both sides: 100 to 310
    // becomes 80 to 330, limit 251. For b.cpp the start stops at 1 and the limit is raised to 60.
    const std::vector<Target> targets = {{"/r/src", std::string("core/")}, {"/r/lib", std::nullopt}};
    EXPECT_EQ(ToolCodeSemantic::render("/r", targets, two, 0, true),
              "[code_semantic] /r (命中 3 条, 本次新编码 0 块)\n"
              "(复用已建索引 /r/src 并收窄到 core)\n"
              "(复用已建索引 /r/lib; 该目录以外未纳入索引)\n"
              "a.cpp\n  100-100 f score=0.500\n    preview\nsecond\n  300-310 f score=0.125\n    preview\nsecond\n"
              "b.cpp\n  3-8 g score=0.250\n    preview\nsecond\n"
              "\n要看实现, 直接一次读完全部 2 个文件, 不要两个两个地读:\nfile_read root=\"/r/src\" "
              "files=[{\"path\":\"a.cpp\",\"offset\":80,\"limit\":251},{\"path\":\"b.cpp\",\"offset\":1,\"limit\":60}]\n");
    // Without the reused flag there are no notes; without targets the hint names the root.
    const std::string own = ToolCodeSemantic::render("/r", {}, two, 2, false);
    EXPECT_EQ(own.find("复用"), std::string::npos);
    EXPECT_NE(own.find("file_read root=\"/r\" files="), std::string::npos);
    // One range spans both hits: 130 - 20 = 110 to 420 + 20 = 440, which is 331 lines.
    const std::vector<Hit> spans = {hit(0.9f, "x", 130, 150), hit(0.8f, "x", 400, 420), hit(0.1f, "y", 1, 2)};
    EXPECT_NE(ToolCodeSemantic::render("/r", {}, spans, 0, false).find(R"({"path":"x","offset":110,"limit":331})"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::test
