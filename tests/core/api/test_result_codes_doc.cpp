// The table of business codes beside the code lists every code that the
// source defines, under its name, and no code that it does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace velmora {
namespace test_result_codes_doc {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// code -> name, for every match of `pattern` (groups: name, code or code, name).
std::map<int, std::string> codes(const std::string& text, const std::regex& pattern, bool name_first) {
    std::map<int, std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        const auto& m = *it;
        const int code = std::stoi(m[name_first ? 2 : 1].str());
        const std::string name = m[name_first ? 1 : 2].str();
        EXPECT_TRUE(out.emplace(code, name).second) << "code " << code << " given twice";
    }
    return out;
}

TEST(ResultCodesDoc, every_defined_code_has_its_line_and_every_line_a_code) {
    const std::filesystem::path dir = std::filesystem::path(VELMORA_SOURCE_DIR) / "src/core/api";
    const auto defined = codes(read(dir / "result_code.hpp"), std::regex(R"((\w+) = (\d+),)"), true);
    const auto listed = codes(read(dir / "result_codes.md"), std::regex(R"(\n\| (\d+) \| (\w+) \| [^|\n]+ \|)"), false);
    ASSERT_GT(defined.size(), 50u) << "the enum was not read";
    for (const auto& [code, name] : defined) {
        auto it = listed.find(code);
        if (it == listed.end()) {
            ADD_FAILURE() << "result_codes.md has no line for " << code << " " << name;
        } else {
            EXPECT_EQ(it->second, name) << "code " << code;
        }
    }
    for (const auto& [code, name] : listed) EXPECT_TRUE(defined.count(code)) << code << " " << name << " is not defined";
}

}  // namespace test_result_codes_doc
}  // namespace velmora
