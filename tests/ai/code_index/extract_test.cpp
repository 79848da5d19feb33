// Definitions and references of the 19 grammars.
#include <gtest/gtest.h>

#include <algorithm>

#include "ai/code_index/extract.hpp"
#include "core/error.hpp"
#include "support/log_capture.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace extract_test {

namespace x = code_index::extract;

// Runs the symbol extractor on small sources written to a temporary tree and checks what it
// reports. The first two tests look at the query bundles themselves, the others at the symbols
// that extract_file returns for a path and a label. summary() flattens each Symbol into one line
// such as "def function area@2", and has() looks for expected lines among them. Order and
// additional symbols therefore do not matter, but kind, name and line number must all be right.
std::vector<std::string> summary(const std::vector<x::Symbol>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols)
        out.push_back((s.is_def ? "def " : "ref ") + s.kind + " " + s.name + "@" + std::to_string(s.line));
    return out;
}

// Compares whole strings, so "def function area@2" does not match when only the line number
// differs.
bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(Extraction, every_query_compiles_against_its_grammar) {
    LogCapture log;
    // The same number guards the case table further down. A new grammar means raising both numbers
    // and adding a row there.
    ASSERT_EQ(x::bundle_languages().size(), 19u);
    for (auto lang : x::bundle_languages()) {
        const auto* b = x::bundle_for(lang);
        // Fatal on purpose, since the next two checks dereference the pointer.
        ASSERT_NE(b, nullptr) << lang;
        // A non-null query alone proves little: the fallback bundle has one too, as the next test
        // shows. Only this flag tells the real query from the replacement.
        EXPECT_FALSE(b->fallback) << lang;
        EXPECT_NE(b->query, nullptr) << lang;
    }
    // The capture starts before the first lookup, so a compile message logged while the loop
    // fetches bundles is among these lines.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("query compile failed"), std::string::npos) << line;
    // A language without a grammar gives null, not a fallback bundle, so callers have to test the
    // pointer.
    EXPECT_EQ(x::bundle_for("markdown"), nullptr);
}

TEST(Extraction, an_uncompilable_query_falls_back_to_error_nodes) {
    LogCapture log;
    // Takes the valid C grammar from its bundle and pairs it with a query naming a node type C
    // does not have, so that the query is the only thing that can fail.
    auto b = x::build_bundle(x::bundle_for("c")->language, "(no_such_node) @def.x\n");
    EXPECT_TRUE(b.fallback);
    ASSERT_NE(b.query, nullptr);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // rfind with start 0 can match only at the beginning, so 0 means "starts with". The rest of
    // the message is left open. back() needs the non-empty check above.
    EXPECT_EQ(lines.back().rfind("[ai] code_index query compile failed: invalid node type", 0), 0u) << lines.back();
}

TEST(Extraction, definitions_and_references_per_language) {
    Tree t;
    struct Case {
        // The file name serves both as the name on disk and as the label given to extract_file. It
        // is also what tells the languages apart, which is why "Makefile" and "main.tf" are
        // spelled in full.
        std::string file, text;
        std::vector<std::string> want;  // each must be present
    };
    const std::vector<Case> cases = {
        {"a.c", "struct point { int x; };\nint area(struct point p) { return helper(p.x); }\nenum color { RED };\n",
         {"def struct point@1", "ref type point@1", "def function area@2", "ref call helper@2", "def enum color@3"}},
        {"a.cpp", "class Shape {};\nvoid Shape::draw() { paint(); }\nint main() { return 0; }\n",
         {"def class Shape@1", "def function draw@2", "ref call paint@2", "def function main@3"}},
        {"a.go", "package p\ntype T struct{}\nfunc (t T) M() { fmt.Println() }\nfunc F() { g() }\n",
         {"def type T@2", "def method M@3", "ref call Println@3", "def function F@4", "ref call g@4"}},
        {"a.rs", "struct S;\nimpl S {\n    fn run(&self) { go(); }\n}\ntrait Tr {}\nmod m {}\nconst C: u8 = 1;\n",
         {"def struct S@1", "def impl S@2", "def function run@3", "ref call go@3", "def trait Tr@5",
          "def module m@6", "def const C@7"}},
        {"a.py", "class K:\n    def f(self):\n        self.g()\n        h()\n",
         {"def class K@1", "def function f@2", "ref call g@3", "ref call h@4"}},
        {"a.js", "function f() { g(); }\nclass C { m() { o.p(); } }\nconst v = 1;\nfunction* gen() {}\n",
         {"def function f@1", "ref call g@1", "def class C@2", "def method m@2", "ref call p@2",
          "def variable v@3", "def function gen@4"}},
        {"a.ts", "interface I {}\ntype A = I;\nenum E { X }\nclass C {}\nfunction f(): I { return g(); }\n",
         {"def interface I@1", "def type A@2", "def enum E@3", "def class C@4", "def function f@5", "ref call g@5",
          "ref type I@5"}},
        {"a.tsx", "interface P {}\nconst el = <div>{f()}</div>;\nfunction App(p: P) { return el; }\n",
         {"def interface P@1", "def variable el@2", "ref call f@2", "def function App@3", "ref type P@3"}},
        {"A.java", "class A {\n  A() {}\n  void m() { n(); }\n}\ninterface I {}\nenum E { X }\n",
         {"def class A@1", "def constructor A@2", "def method m@3", "ref call n@3", "def interface I@5",
          "def enum E@6"}},
        {"a.rb", "module M\n  class K\n    def f\n      g(1)\n    end\n    def self.s; end\n  end\nend\n",
         {"def module M@1", "def class K@2", "def method f@3", "ref call g@4", "def method s@6"}},
        {"a.php", "<?php\nfunction f() { g(); }\nclass C { function m() {} }\ninterface I {}\n",
         {"def function f@2", "ref call g@2", "def class C@3", "def method m@3", "def interface I@4"}},
        {"a.lua", "function f()\n  g()\nend\n", {"def function f@1", "ref call g@2"}},
        {"a.sh", "greet() {\n  echo hi\n}\ngreet\n", {"def function greet@1", "ref call echo@2", "ref call greet@4"}},
        {"a.ps1", "function Get-Thing {\n  Write-Host hi\n}\n", {"def function Get-Thing@1", "ref call Write-Host@2"}},
        {"a.json", "{\"a\": {\"b\": [ {\"c\": 1} ]}, \"d\": 2}\n",
         {"def key a@1", "def key b@1", "def key c@1", "def key d@1"}},
        {"a.yaml", "top:\n  inner: 1\n\"quoted\": 2\n'single': 3\n",
         {"def key top@1", "def key inner@2", "def key \"quoted\"@3", "def key 'single'@4"}},
        {"a.toml", "name = 1\n[server]\nport = 2\n[[item]]\n", {"def key name@1", "def table server@2", "def key port@3", "def table item@4"}},
        {"main.tf", "resource \"x\" \"y\" {\n  count = max(1, 2)\n}\n",
         {"def block resource@1", "def attr count@2", "ref call max@2"}},
        {"Makefile", "CC = gcc\nall: main.o\n\tcc -o all main.o\n", {"def variable CC@1", "def target all@2"}},
    };
    // One row for each bundled language, matching the count in the first test. This checks the
    // number of rows only, not that each uses a different grammar.
    ASSERT_EQ(cases.size(), 19u);
    for (const auto& c : cases) {
        auto got = summary(x::extract_file(t.write(c.file, c.text), c.file));
        // Non-fatal, so one run lists every missing symbol of every language, each with the full
        // list that was found.
        for (const auto& w : c.want) EXPECT_TRUE(has(got, w)) << c.file << " lacks " << w << "; got " << ::testing::PrintToString(got);
    }
}

TEST(Extraction, labels_syntax_errors_unreadable_and_unparsed_files) {
    Tree t;
    // A syntax error in the middle keeps the definitions around it.
    auto got = summary(x::extract_file(t.write("b.c", "int a(void) { return 1; }\nint b( { ;;\nint c(void) { return 3; }\n"),
                                       "C:\\src\\b.c"));
    EXPECT_TRUE(has(got, "def function a@1")) << ::testing::PrintToString(got);
    // c stands after the broken line, so this also shows that line numbers stay right past the
    // error. What becomes of b itself is left open.
    EXPECT_TRUE(has(got, "def function c@3")) << ::testing::PrintToString(got);
    // Reads the same file again under a Windows-style label. The symbol carries the label, not the
    // path that was read, with its backslashes turned into slashes.
    EXPECT_EQ(x::extract_file(t.path("b.c"), "C:\\src\\b.c").front().file, "C:/src/b.c");
    // Without a parse language the file is not read at all.
    EXPECT_TRUE(x::extract_file(t.path("missing.txt"), "missing.txt").empty());
    // The byte 0xFF never occurs in valid UTF-8, so this file exists but cannot be decoded. The
    // hex escape ends at the quote mark, which is no hex digit.
    try {
        x::extract_file(t.write("bad.py", "x = '\xff'\n"), "bad.py");
        // Without this line the test would pass when nothing is thrown. Error is caught below, and
        // any other exception type fails the test.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind(t.path("bad.py").native() + ": ", 0), 0u) << e.message();
    }
    try {
        // Unlike missing.txt above, the .py name has a parse language, so the file is opened and
        // its absence is an error instead of an empty result.
        x::extract_file(t.path("gone.py"), "gone.py");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The message names the real path, not the label, followed by the system's own wording.
        EXPECT_EQ(e.message(), t.path("gone.py").native() + ": No such file or directory");
    }
}

}  // namespace
}  // namespace velmora::test
