// docs/first-steps.md run against the real program: its `sh` blocks, in
// order in one shell, each answer matched against the `json` block after it
// ("..." matches anything), so that the page cannot drift from the program.
#include <fstream>
#include <sstream>

#include "app/process/agent_process.hpp"
#include "support/build_paths.hpp"

namespace velmora::test {
namespace first_steps_doc_test {

// One `sh` block of the page and the answer shown after it, if any.
struct Example {
    int line = 0;
    std::string commands;
    std::optional<std::string> answer;
};

std::vector<Example> examples_of(const std::string& page) {
    std::vector<Example> out;
    std::istringstream in(page);
    std::string line, lang, body;
    int number = 0, start = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.starts_with("```")) {
            if (inside) body += line + "\n";
            continue;
        }
        if (!inside) {
            inside = true;
            lang = line.substr(3);
            body.clear();
            start = number;
            continue;
        }
        inside = false;
        if (lang == "sh") {
            out.push_back({start, body, std::nullopt});
        } else if (lang == "json" && !out.empty() && !out.back().answer) {
            out.back().answer = body;
        }
    }
    return out;
}

// The answer as shown: a line that starts with a blank continues the line
// before it.
std::string joined(const std::string& answer) {
    std::string out;
    std::istringstream in(answer);
    std::string line;
    while (std::getline(in, line)) {
        if (!out.empty() && !line.empty() && line.front() == ' ') {
            out += line.substr(line.find_first_not_of(' '));
        } else {
            if (!out.empty()) out += "\n";
            out += line;
        }
    }
    return out;
}

// Whether `text` is `shown` with each "..." standing for anything.
bool matches(std::string_view text, std::string_view shown) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const auto dots = shown.find("...", at);
        pieces.push_back(shown.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
        if (dots == std::string_view::npos) break;
        at = dots + 3;
    }
    if (pieces.size() == 1) return text == shown;
    if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back())) return false;
    std::size_t at = pieces.front().size();
    const std::size_t end = text.size() - pieces.back().size();
    if (at > end) return false;
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const auto found = text.substr(0, end).find(pieces[i], at);
        if (found == std::string_view::npos) return false;
        at = found + pieces[i].size();
    }
    return true;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class FirstStepsDoc : public ProcessTest {
protected:
    ModelPeer peer;
};

TEST_F(FirstStepsDoc, EveryRequestOfThePageGetsTheAnswerItShows) {
    const auto examples = examples_of(slurp(fs::path(VELMORA_SOURCE_DIR) / "docs" / "first-steps.md"));
    ASSERT_GT(examples.size(), 10u);
    // The page's model on port 8000 is the scripted peer here: the insert
    // checks it once per row.
    peer.script({status_answer(200, kCheckAnswer), status_answer(200, kCheckAnswer)});
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();

    std::string script = "cd '" + root.string() + "'\n";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        std::string commands = examples[i].commands;
        for (auto at = commands.find("127.0.0.1:8000"); at != std::string::npos; at = commands.find("127.0.0.1:8000"))
            commands.replace(at, 14, "127.0.0.1:" + std::to_string(peer.port()));
        script += "echo '@@example " + std::to_string(i) + "'\n" + commands;
    }
    std::ofstream(root / "page.sh") << script;
    const auto out_file = root / "page.out";
    const std::string run = "bash '" + (root / "page.sh").string() + "' > '" + out_file.string() + "' 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << slurp(out_file);
    const std::string out = slurp(out_file);

    for (std::size_t i = 0; i < examples.size(); ++i) {
        const auto& e = examples[i];
        if (!e.answer) continue;
        const std::string mark = "@@example " + std::to_string(i) + "\n";
        const auto from = out.find(mark);
        ASSERT_NE(from, std::string::npos) << out;
        const auto body = from + mark.size();
        const auto to = out.find("@@example ", body);
        const std::string got = trimmed(out.substr(body, to == std::string::npos ? std::string::npos : to - body));
        EXPECT_TRUE(matches(got, joined(trimmed(*e.answer))))
            << "docs/first-steps.md line " << e.line << ":\n" << e.commands << "answered:\n" << got
            << "\nthe page shows:\n" << *e.answer;
    }
}

}  // namespace first_steps_doc_test
}  // namespace velmora::test
