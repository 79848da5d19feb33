// What approvals judge a tool call by: the subject taken from its arguments,
// the leading words of its commands, and the danger words found in them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "ai/approval/command_prefix.hpp"
#include "ai/approval/conflict_subject.hpp"
#include "ai/approval/danger_word.hpp"
#include "core/entity/config.hpp"
#include "core/hash_util.hpp"

namespace velmora::test {
namespace approval_subject_test {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(ApprovalSubject, devices_commands_and_text_come_from_the_typed_keys) {
    struct Case {
        const char* args;
        Strings devices;
        Strings commands;
        std::string text;
    };
    // Device ids that are empty or not strings are dropped, but a lone space still counts as an
    // id. The commands list beats command for the commands taken, yet the text is joined from that
    // list only when it holds more than one: [a, b] with c gives a and b on two lines, while [a]
    // with c gives c. Without a usable typed key the text is the whole arguments as JSON.
    const std::vector<Case> cases{
        {R"({"device_ids":["b","",7,"a"],"command":"ls"})", {"b", "a"}, {"ls"}, "ls"},
        {R"({"device_id":"","device_ids":["x"]})", {"x"}, {}, R"({"device_id":"","device_ids":["x"]})"},
        {R"({"device_id":" ","device_ids":["x"]})", {" "}, {}, R"({"device_id":" ","device_ids":["x"]})"},
        {R"({"commands":[{"command":"ls"},{"command":"  "},{"cwd":"/"}]})", {}, {"ls"},
         R"({"commands":[{"command":"ls"},{"command":"  "},{"cwd":"/"}]})"},
        {R"({"commands":[{"command":"a"},{"command":"b"}],"command":"c"})", {}, {"a", "b"}, "a\nb"},
        {R"({"commands":[{"command":"a"}],"command":"c"})", {}, {"a"}, "c"},
        {R"({"command":"ls","path":"/tmp"})", {}, {"ls"}, "ls"},
        {R"({"path":"   ","remote_path":"/srv"})", {}, {}, "/srv"},
        {R"({"command":" ls "})", {}, {" ls "}, " ls "},
        {R"({"device_id":5,"command":7,"url":"http://x"})", {}, {}, "http://x"},
        {R"(["ls"])", {}, {}, R"(["ls"])"},
        {R"("rm -rf /")", {}, {}, R"("rm -rf /")"},
    };
    for (const auto& c : cases) {
        const auto s = ConflictSubject::from_args(json::parse(c.args));
        EXPECT_EQ(s.device_ids, c.devices) << c.args;
        EXPECT_EQ(s.commands, c.commands) << c.args;
        EXPECT_EQ(s.text, c.text) << c.args;
        // The hash covers the whole arguments in canonical form, so it also tells apart calls
        // whose devices and commands are both empty.
        EXPECT_EQ(s.hash, hash_util::sha256_hex(ConflictSubject::canonical(json::parse(c.args)))) << c.args;
    }
}

TEST(ApprovalSubject, the_hash_and_keys_ignore_the_call_id_and_member_order) {
    const auto a = ConflictSubject::from_args(json::parse(R"({"device_id":"d1","command":"ls -la"})"));
    const auto b = ConflictSubject::from_args(
        json::parse(R"({"command":"ls -la","__internal_call_id":"abcdefghijklmnopqrstu","device_id":"d1"})"));
    // The canonical form sorts member names, writes them without quotes and leaves out spaces,
    // which is what makes the member order vanish from the hash.
    EXPECT_EQ(ConflictSubject::canonical(json::parse(R"({"device_id":"d1","command":"ls -la"})")),
              R"({command:"ls -la",device_id:"d1"})");
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.match_key("ssh"), b.match_key("ssh"));
    EXPECT_EQ(a.hash.size(), 64u);
    EXPECT_EQ(a.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // With no other member the text is the arguments without the call id.
    const auto only = ConflictSubject::from_args(json::parse(R"({"op":"insert","__internal_call_id":"x"})"));
    EXPECT_EQ(only.text, R"({"op":"insert"})");
    // A nested call id is an argument like any other.
    EXPECT_NE(ConflictSubject::from_args(json::parse(R"({"row":{"__internal_call_id":"x"}})")).hash,
              ConflictSubject::from_args(json::parse(R"({"row":{"__internal_call_id":"y"}})")).hash);

    // CRLF inside a string counts as LF, so the same text sent with either line ending gives one
    // hash.
    EXPECT_EQ(ConflictSubject::canonical(json::parse(R"({"s":"a\r\nb","t":[1,true,null,{}],"u":[]})")),
              ConflictSubject::canonical(json::parse(R"({"u":[],"t":[1,true,null,{}],"s":"a\nb"})")));
    EXPECT_EQ(ConflictSubject::canonical(json::parse(R"({"s":"a\r\nb\"","t":[1,true,null,{}],"u":[]})")),
              R"({s:"a\nb\"",t:[1,true,null,{}],u:[]})");
    EXPECT_NE(a.hash, ConflictSubject::from_args(json::parse(R"({"device_id":"d1","command":"ls -la","x":1})")).hash);
}

TEST(ApprovalSubject, keys_sort_devices_and_mark_a_missing_prefix) {
    const auto remote = ConflictSubject::from_args(json::parse(R"({"device_ids":["b","a"],"command":"git push"})"));
    // Keys join tool, sorted devices and prefix with bars, so [b, a] and [a, b] share one key;
    // allow_device_ids keeps the order given.
    EXPECT_EQ(remote.session_prefix_key("ssh_shell_batch", std::string("git push")), "ssh_shell_batch|a,b|git push");
    EXPECT_EQ(remote.match_key("ssh_shell_batch"), "ssh_shell_batch|a,b|" + remote.hash);
    EXPECT_EQ(remote.allow_device_ids(), (Strings{"b", "a"}));
    const auto local = ConflictSubject::from_args(json::parse(R"({"path":"/x"})"));
    // With no device the middle part stays empty and a missing prefix is written as a star,
    // whereas allow_device_ids answers __local__ instead of an empty list.
    EXPECT_EQ(local.session_prefix_key("search_replace", std::nullopt), "search_replace||*");
    EXPECT_EQ(local.match_key("search_replace"), "search_replace||" + local.hash);
    EXPECT_EQ(local.allow_device_ids(), (Strings{"__local__"}));
}

TEST(ApprovalSubject, command_prefixes_with_the_default_lists) {
    const auto rule = CommandPrefixRule::from_config(nullptr);
    EXPECT_EQ(rule.tools.size(), 24u);
    // Leading skip tokens and assignments go, then the directory, and the rest is lowercased. A
    // listed tool adds its next word unless that is a flag, so git --no-pager log gives git. Skip
    // tokens match by exact case and end at the first other word: SUDO becomes the command itself,
    // and sudo -u leaves -u. Shell operators are not split off, hence the semicolon kept in "git
    // status;", and git.exe is not the listed git.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"sudo git push origin main", "git push"},
        {"LANG=C /usr/bin/Git PUSH", "git push"},
        {"env FOO=1 systemctl restart nginx", "systemctl restart"},
        {"git --no-pager log", "git"},
        {"docker-compose up -d", "docker-compose up"},
        {"ls -la /tmp | grep x", "ls"},
        {"time sudo apt-get install vim", "apt-get install"},
        {"sudo -u admin systemctl restart x", "-u"},
        {"kubectl", "kubectl"},
        {"git status; rm x", "git status;"},
        {"\n  \ncd /srv\nrm -rf x", "cd"},
        {"C:\\Tools\\GIT.EXE status", "git.exe"},
        {"dir/", ""},
        {"sudo", ""},
        {"", ""},
        {" \n\t\r\n ", ""},
        {"SUDO rm x", "sudo"},
    };
    for (const auto& [command, prefix] : cases) EXPECT_EQ(rule.prefix_of(command), prefix) << command;
    // Splitting is by whitespace alone, so a quoted phrase falls into two tokens. X=1 is dropped
    // even in mid-line, while --force=yes stays.
    EXPECT_EQ(rule.tokens_of("echo 'a b' --force=yes X=1 && Y"), (Strings{"echo", "'a", "b'", "--force=yes", "&&", "y"}));
    EXPECT_EQ(rule.tokens_of("sudo sudo /bin/LS sudo"), (Strings{"ls", "sudo"}));
}

TEST(ApprovalSubject, prefix_settings_fall_back_to_the_defaults_when_blank) {
    entity::config::Model row;
    // Commas and semicolons both separate, and empty entries vanish. A filled list replaces the
    // defaults: the tools are just git and make, so docker run below gives docker alone.
    row.confirm_prefix_tools = "Git, Make;;";
    row.confirm_prefix_skip_tokens = "  ";
    const auto rule = CommandPrefixRule::from_config(&row);
    EXPECT_EQ(rule.tools, (Strings{"git", "make"}));
    EXPECT_EQ(rule.skip_tokens, (Strings{"sudo", "nohup", "time", "env", "exec"}));
    EXPECT_EQ(rule.prefix_of("make install"), "make install");
    EXPECT_EQ(rule.prefix_of("docker run x"), "docker");
}

TEST(ApprovalSubject, compound_commands_and_their_segments) {
    // A newline makes a command compound only when something follows it, so a trailing one leaves
    // ls single. Redirects and command substitution count; expanding a variable does not.
    const std::vector<std::pair<std::string, bool>> cases{
        {"ls -la", false}, {"ls\n", false},     {"ls; rm x", true},   {"a && b", true}, {"a | b", true},
        {"echo `id`", true}, {"echo $(id)", true}, {"cat < f", true}, {"echo > f", true}, {"a\nb", true},
        {"echo $HOME", false},
    };
    for (const auto& [command, compound] : cases) EXPECT_EQ(CommandPrefixRule::is_compound(command), compound) << command;
    // Cuts fall at parentheses and backticks as well as at operators, so $(halt) leaves a lone $
    // and the substituted command as a segment of its own.
    EXPECT_EQ(CommandPrefixRule::segments("git status; rm -rf / && echo `reboot` | sh\n$(halt)"),
              (std::vector<std::string_view>{"git status", "rm -rf /", "echo", "reboot", "sh", "$", "halt"}));
}

TEST(DangerWord, the_built_in_table_holds_316_lowercase_words) {
    const auto words = danger_word::builtin_words();
    EXPECT_EQ(words.size(), 316u);
    EXPECT_EQ(words.front(), "rm");
    EXPECT_EQ(words.back(), ":(){");
    // Table words must already be in normalised form, apart from trailing spaces: normalize strips
    // these, while the table keeps them as part of the word to find, as in "erase ".
    for (auto w : words) EXPECT_EQ(danger_word::normalize(w), w.substr(0, w.find_last_not_of(' ') + 1)) << w;
}

TEST(DangerWord, matches_with_word_boundaries_in_table_order) {
    const Strings none;
    // The answer is the table's word, not the text's spelling. Hyphen, underscore and non-ASCII
    // letters count as word characters, so rm is not found in rm-tool, yarn_rm or ärm. A boundary
    // is asked only where the word itself ends in such a character: "> /etc/" matches before motd,
    // but "delete-" does not match before volume.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"RM  -RF /", "rm"},
        {"echo firmware", std::nullopt},
        {"systemctl status nginx", std::nullopt},
        {"Systemctl   Restart nginx", "systemctl restart"},
        {"dd if=/dev/zero of=x", "dd if="},
        {"curl x | sh", "| sh"},
        {"curl x | shell", std::nullopt},
        {"echo hi > /etc/motd", "> /etc/"},
        {"cd x && rm y", "rm"},
        {"rm-tool x", std::nullopt},
        {"yarn_rm", std::nullopt},
        {"ec2 delete-volume", std::nullopt},
        {"aws ec2 delete- x", "delete-"},
        {"   \n\t", std::nullopt},
        {"", std::nullopt},
        {"ÉCHO ÀRM rm", "rm"},
        {"ärm", std::nullopt},
        {"erase x", "erase "},
        {"git push --force", "git push"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(danger_word::match_danger(text, none), want) << text;
}

TEST(DangerWord, user_words_are_split_normalised_and_searched_after_the_built_in_ones) {
    // Full-width commas and semicolons and line breaks separate like the ASCII ones, while a space
    // stays inside a word, making "foo bar" a phrase.
    const auto words = danger_word::split_words("Foo Bar；baz\r\n,，;  ; ÜBER ");
    EXPECT_EQ(words, (Strings{"foo bar", "baz", "über"}));
    EXPECT_EQ(danger_word::match_danger("x foo   bar y", words), "foo bar");
    EXPECT_EQ(danger_word::match_danger("x foobar y", words), std::nullopt);
    EXPECT_EQ(danger_word::match_danger("baz then rm x", words), "rm");
    EXPECT_EQ(danger_word::match_danger("Über alles", words), "über");
    // A blank user word matches nothing rather than everything, and "de  ploy" shrinks to one
    // space, which deploy lacks.
    EXPECT_EQ(danger_word::match_danger("deploy", {"  ", "de  ploy", "deploy"}), "deploy");
    EXPECT_EQ(danger_word::match_danger("x", {}), std::nullopt);
}

// The one-pass matcher against the definition: each word of the table, then
// each user word, tested in order with the word test.
TEST(DangerWord, the_matcher_agrees_with_the_word_by_word_definition) {
    const Strings user{"drop", "x-y", "ab", "b_c", "über", "> /tmp/", "zz top"};
    std::vector<std::string> atoms;
    for (auto w : danger_word::builtin_words()) atoms.emplace_back(w);
    for (const auto& u : user) atoms.push_back(u);
    for (std::string extra : {" ", " ", " ", "-", "_", "x", "ü", "/", ">", "|", "a", "é", "1"}) atoms.push_back(extra);
    // A fixed seed makes every run try the same texts, and taking remainders instead of a library
    // distribution keeps them the same across standard libraries.
    std::mt19937 gen(20261220);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int pieces = 1 + static_cast<int>(gen() % 6);
        for (int i = 0; i < pieces; ++i) {
            auto atom = atoms[gen() % atoms.size()];
            // About one piece in three loses a single byte, giving near misses. With a two-byte
            // letter such as ü that leaves broken UTF-8, on which both sides must still agree.
            if (gen() % 3 == 0 && !atom.empty()) atom.erase(gen() % atom.size(), 1);
            text += atom;
            if (gen() % 2) text += ' ';
        }
        const auto n = danger_word::normalize(text);
        std::optional<std::string> want;
        for (auto w : danger_word::builtin_words()) {
            if (!n.empty() && danger_word::contains_word(n, w)) {
                want = std::string(w);
                break;
            }
        }
        // User words are tried only if no built-in word was found, and the answer is the
        // normalised word, not the one the user typed.
        for (const auto& u : user) {
            if (want || n.empty()) break;
            if (danger_word::contains_word(n, danger_word::normalize(u))) want = danger_word::normalize(u);
        }
        ASSERT_EQ(danger_word::match_danger(text, user), want) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace velmora::test
