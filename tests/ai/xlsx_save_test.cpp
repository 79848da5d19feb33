// The workbook save step on its own: folders made first, a blocked folder
// failing with the system's text, a replaced file and no temporary file left
// behind on either way out.
#include <gtest/gtest.h>

#include "ai/tools/documents/tool_xlsx_write.hpp"
#include "pdf_fixture.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace xlsx_save_test {

std::vector<ToolXlsxWriteSheet> one_sheet(std::string name, std::string text) {
    ToolXlsxWriteSheet s;
    s.name = std::move(name);
    s.rows = {{json::Value(nlohmann::json("head"))}, {json::Value(nlohmann::json(std::move(text)))}};
    return {s};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string cell_a2(const fs::path& book) {
    return shell_output("/usr/bin/python3 -c \"import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).active['A2'].value)\" '" +
                        book.string() + "'");
}

TEST(SaveWorkbook, FoldersReplacementAndFailures) {
    ScratchDir tmp;
    const fs::path target = tmp.path / "new" / "deep" / "book.xlsx";
    EXPECT_EQ(ToolXlsxWrite::save_workbook(target, one_sheet("s", "first")), "");
    EXPECT_EQ(cell_a2(target), "first\n");
    EXPECT_EQ(ToolXlsxWrite::save_workbook(target, one_sheet("s", "second")), "");
    EXPECT_EQ(cell_a2(target), "second\n");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"book.xlsx"});

    // A sheet the build refuses: the old file stays and nothing else is left.
    EXPECT_EQ(ToolXlsxWrite::save_workbook(target, one_sheet("a/b", "third")),
              "sheet `a/b`: Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'");
    EXPECT_EQ(cell_a2(target), "second\n");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"book.xlsx"});

    // A file where a folder should be: the system's text, nothing built.
    write_bytes(tmp.path / "blocker", "x");
    const fs::path blocked = tmp.path / "blocker" / "sub" / "b.xlsx";
    EXPECT_EQ(ToolXlsxWrite::save_workbook(blocked, one_sheet("s", "x")), blocked.string() + ": Not a directory");
    EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"blocker", "new"}));
}

}  // namespace
}  // namespace velmora::test
