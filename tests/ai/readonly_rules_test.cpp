// The read-only shell's command rules, case by case: what is accepted, and
// for each refusal the reason the model is given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai/tools/task/rule_shell_readonly.hpp"

namespace velmora {
namespace readonly_rules_test {

using shell_readonly::check_readonly;
using shell_readonly::ShellFamily;

constexpr ShellFamily P = ShellFamily::Posix, F = ShellFamily::Fish, W = ShellFamily::PowerShell;

const std::string kRedirect =
    "contains output redirection (> / >> / Out-File); the read-only shell does not allow writing files";
const std::string kNested = "a non-read-only command is nested inside $()";
std::string refused(const std::string& t) {
    return "`" + t +
           "` is not a read-only command and cannot be run by the subagent; for modify/install/network operations, "
           "tell the main agent in the report";
}
std::string not_listed(const std::string& t) {
    return "`" + t +
           "` is not in the read-only command whitelist (allowed: rg/grep/find/ls/dir/Get-ChildItem/Get-Content/cat/"
           "head/tail/wc/tree/git log|show|blame|grep|diff/mvn dependency:tree etc.)";
}
std::string sub(const std::string& segment) {
    return "`" + segment + "` only allows read-only subcommands (e.g. git log/show/diff/blame/grep, mvn dependency:tree)";
}
std::string in_args(const std::string& t) { return "non-read-only command `" + t + "` appears in the arguments"; }

struct Case {
    std::string command;
    ShellFamily family;
    std::optional<std::string> reason;  // none: accepted
};

void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(check_readonly(c.command, c.family), c.reason) << c.command;
    }
}

TEST(ReadonlyRules, TheBaseRulesAcceptReadsAndRefuseWithTheirReasons) {
    check_all({
        {"ls -la /repo && git log -5 --oneline", P, std::nullopt},
        {"grep -rn FIXME src | sort | uniq -c | head", P, std::nullopt},
        {"ls 2>&1 | head", P, std::nullopt},
        {"echo $(git log -1)", P, std::nullopt},
        {"FOO=1 rg foo", P, std::nullopt},
        {"\"C:\\Tools\\Git.exe\" log", W, std::nullopt},
        {"\"C:\\Tools\\Git.exe\" log", P, std::nullopt},
        {"$x = Get-ChildItem", W, std::nullopt},
        {"$env:PATH", W, std::nullopt},
        {"'just text'", W, std::nullopt},
        {"Get-ChildItem -Recurse | Where-Object Length -gt 1000 | Select-Object Name", W, std::nullopt},
        {"python3 --version", P, std::nullopt},
        {"mvn -q dependency:tree", P, std::nullopt},
        {"git tag --list", P, std::nullopt},
        {"git stash list", P, std::nullopt},
        {"git remote get-url origin", P, std::nullopt},
        {"git config --get user.name", P, std::nullopt},
        {"npm ls", P, std::nullopt},
        {"cargo --version", P, std::nullopt},
        {"  \n\t ", P, "command is empty"},
        {"cat a > b", P, kRedirect},
        {"ls 2>/dev/null", P, kRedirect},
        {"ls &> x", P, kRedirect},
        {"echo $(rm -rf x)", P, kNested},
        {"echo '$(rm x)'", P, kNested},
        {"echo $()", P, kNested},
        {"echo $($x.Delete(); Remove-Item y)", W, kNested},
        {"rm -rf x", P, refused("rm")},
        {"/usr/bin/RM x", P, refused("/usr/bin/RM")},
        {"Get-Content a | Out-File b", W, refused("Out-File")},
        {"sed -i s/a/b/ f", P, not_listed("sed")},
        {"git stash", P, sub("git stash")},
        {"git push", P, sub("git push")},
        {"git branch -D x", P, sub("git branch -D x")},
        {"git config user.name x", P, sub("git config user.name x")},
        {"git log -c", P, sub("git log -c")},
        {"git --version", P, sub("git --version")},
        {"python3 -c x", P, sub("python3 -c x")},
        {"npm install", P, sub("npm install")},
        {"find . -name x -exec rm {} ;", P, in_args("rm")},
        {"cat notes/format", P, in_args("notes/format")},
    });
}

TEST(ReadonlyRules, WhatAPosixShellWouldStillRunIsClosed) {
    check_all({
        // Options as the program gets them: quotes and backslashes removed.
        {"find . -de\\lete", P, in_args("-de\\lete")},
        {"find . -e\"x\"ec python3 {} +", P, in_args("-e\"x\"ec")},
        {"rg --p\\re=sh x", P, in_args("--p\\re=sh")},
        {"sort -\\o out a", P, kRedirect},
        {"grep -r \"hello w\"'orld' .", P, std::nullopt},
        {"git l\"o\"g -1", P, std::nullopt},
        {"$SHELL -c 'touch x'", P, not_listed("$SHELL")},
        {"$'\\x72m' x", P, not_listed("$'\\x72m'")},
        {"echo `touch x`", P, kNested},
        {"echo \"`touch x`\"", P, kNested},
        {"echo '`touch x`'", P, std::nullopt},
        {"cat <(touch x)", P, kNested},
        {"echo \\\" ; touch x ; echo \\\"", P, refused("touch")},
        {"ls & touch x", P, refused("touch")},
        {"ls /r?", P, std::nullopt},
        {"/bin/l? x", P, not_listed("/bin/l?")},
        {"find . -delete", P, in_args("-delete")},
        {"find . -exec python3 -c 1 \\;", P, in_args("-exec")},
        {"find . -fprint out", P, kRedirect},
        {"sort -o out f", P, kRedirect},
        {"sort -uo out f", P, kRedirect},
        {"sort -k 2 f", P, std::nullopt},
        {"uniq a b", P, kRedirect},
        {"uniq -f 1 a", P, std::nullopt},
        {"tree -o out", P, kRedirect},
        {"xxd -l 16 in out", P, kRedirect},
        {"xxd -l 16 in", P, std::nullopt},
        {"rg --pre cat foo", P, in_args("--pre")},
        {"fd -x cat", P, in_args("-x")},
        {"git diff --output=f", P, kRedirect},
        {"git log --output-indicator-new=x", P, std::nullopt},
        {"git grep -O cat x", P, in_args("-O")},
        {"git grep -o x", P, std::nullopt},
        {"git log --ext-diff", P, in_args("--ext-diff")},
        {"git --config-env=core.pager=X log", P, in_args("--config-env=core.pager=X")},
        {"GIT_EXTERNAL_DIFF=cat git diff", P, in_args("GIT_EXTERNAL_DIFF=cat")},
        {"PAGER=x git log", P, in_args("PAGER=x")},
        {"LD_PRELOAD=/x.so ls", P, in_args("LD_PRELOAD=/x.so")},
        {"git reflog delete HEAD@{0}", P, in_args("delete")},
        {"git reflog show", P, std::nullopt},
        {"echo (touch x)", F, kNested},
        {"echo '(touch x)'", F, std::nullopt},
        {"echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo x)))))))))", P, kNested},
        {std::string("ls\0; rm x", 9), P, "command contains a NUL byte"},
    });
}

// The program word is looked up as the shell unescapes it, so a refused name
// split by quotes or a "\\" cannot pass as the allowed name it ends with.
TEST(ReadonlyRules, EscapedAndQuotedProgramWordsAreCheckedAsTheShellRunsThem) {
    check_all({
        {"rm\\dir x", P, refused("rmdir")},
        {"\"rm\"dir x", P, refused("rmdir")},
        {"r''mdir x", P, refused("rmdir")},
        {"chm\\od 777 x", P, refused("chmod")},
        {"mk\\dir x", P, refused("mkdir")},
        {"mk\\dir x", F, refused("mkdir")},
        {"\"r\\m\" x", P, not_listed("\"r\\m\"")},
        {"'rm\\dir' x", P, std::nullopt},
        {"c\\at f", P, std::nullopt},
        {"find . -exec r\\m {} +", P, in_args("r\\m")},
        {"ls 'a b'", P, std::nullopt},
    });
}

TEST(ReadonlyRules, ProgramNamesAndTheVersionRule) {
    using shell_readonly::program_name;
    EXPECT_EQ(program_name("/usr/bin/RM"), "rm");
    EXPECT_EQ(program_name("C:\\Tools\\Git.exe"), "git");
    EXPECT_EQ(program_name("C:\\Tools\\GIT.EXE"), "git.exe");
    EXPECT_EQ(program_name("(Get-ChildItem)"), "get-childitem");
    EXPECT_EQ(program_name("&'ls'"), "ls");
    EXPECT_TRUE(shell_readonly::subcommand_allowed({"--version"}));
    EXPECT_TRUE(shell_readonly::subcommand_allowed({"-v"}));
    EXPECT_FALSE(shell_readonly::subcommand_allowed({"-v", "x"}));
    EXPECT_FALSE(shell_readonly::subcommand_allowed({"version"}));
    EXPECT_EQ(shell_readonly::family_of("/usr/bin/fish"), ShellFamily::Fish);
    EXPECT_EQ(shell_readonly::family_of("C:\\Program Files\\PowerShell\\pwsh.exe"), ShellFamily::PowerShell);
    EXPECT_EQ(shell_readonly::family_of("/bin/dash"), ShellFamily::Posix);
    // A megabyte of text is checked in one pass and answered.
    EXPECT_EQ(check_readonly("echo " + std::string(1 << 20, 'a'), P), std::nullopt);
    EXPECT_EQ(check_readonly("echo \"unclosed", P), std::nullopt);
    EXPECT_EQ(check_readonly("echo $(unclosed", P), kNested);
}

}  // namespace
}  // namespace velmora
