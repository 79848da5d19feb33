// The SSH client configuration import of the real program, read alias by
// alias as OpenSSH's own client reads the same file (`ssh -G`).
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "http_client.hpp"
#include "process_fixture.hpp"

namespace velmora::test {
namespace device_import_process_test {

using nlohmann::json;
using boost::beast::http::verb;

// What `ssh -G` makes of one alias: host, port, user and the first jump hop's host.
struct Resolved {
    // Both readers' answers are reduced to these four strings. The port stays text because ssh
    // prints it so, and an empty jump means no hop.
    std::string host, port, user, jump;
    bool operator==(const Resolved&) const = default;
};

// googletest prints both sides through this operator when an EXPECT_EQ on Resolved fails.
std::ostream& operator<<(std::ostream& out, const Resolved& r) {
    return out << r.host << ":" << r.port << " user=" << r.user << " jump=" << r.jump;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char other than EOF.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "user@host:port,next" -> "host".
std::string jump_host(std::string value) {
    // The comma cut must come first. In "a@b,c@d" a search for the last @ would otherwise land in
    // the second hop. "ops@bastion:2201,second" becomes "ops@bastion:2201", then "bastion:2201",
    // then "bastion".
    value = value.substr(0, value.find(','));
    if (auto at = value.rfind('@'); at != std::string::npos) value = value.substr(at + 1);
    return value.substr(0, value.find(':'));
}

// Runs ssh as the reference reader for one alias. It yields nullopt when the pipe can't be opened
// or the command exits non-zero, so a refused configuration is never mistaken for empty values.
std::optional<Resolved> ssh_g(const fs::path& config, const std::string& alias) {
    const std::string command = "ssh -G -F '" + config.string() + "' '" + alias + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::map<std::string, std::string> keys;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        auto sp = l.find(' ');
        // emplace keeps the first value if ssh prints a key more than once, and a line without a
        // space is skipped.
        if (sp != std::string::npos) keys.emplace(lower(l.substr(0, sp)), l.substr(sp + 1));
    }
    if (::pclose(pipe) != 0) return std::nullopt;
    // A key that ssh did not print turns into an empty string through operator[]. The host is
    // lowercased here and on the preview side, so case alone never makes a mismatch.
    return Resolved{lower(keys["hostname"]), keys["port"], keys["user"],
                    keys.count("proxyjump") ? jump_host(keys["proxyjump"]) : ""};
}

class DeviceImportProcess : public ProcessTest {
protected:
    // A fatal failure here makes googletest skip the test body, so no request goes to a program
    // that isn't ready.
    void SetUp() override {
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
    }
    // Sends the configuration as text, not as a path. If the reply has no "data", the result is an
    // empty array, which then fails the caller's comparison of names.
    static json preview(const std::string& content) {
        auto a = http_call(verb::post, "/device_import/preview", json{{"source", 1}, {"content", content}}.dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        auto e = json::parse(a.body, nullptr, false);
        EXPECT_EQ(e["code"], 200) << a.body;
        return e.value("data", json::array());
    }
};

TEST_F(DeviceImportProcess, EachAliasIsReadAsTheSshClientReadsIt) {
    // ssh supplies the expected values, so its absence fails the test instead of skipping it.
    ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "openssh-client is not installed";
    // This name stands in wherever the preview leaves the username null, since ssh -G prints a
    // user even when the configuration sets none.
    const auto* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    const std::string me = pw->pw_name;
    struct Case {
        const char* what;
        const char* config;
        std::vector<std::string> aliases;  // the items, in order
    };
    // Only names and their order are written down; the other values come from ssh. In the first
    // case web gets port 2222 from its own block, global-user from the line above it and jump
    // bastion from Host *. In the second, db is listed twice, and both items must resolve to port
    // 2301, user first and host other.example.org.
    const std::vector<Case> cases{
        {"defaults before the first block and in Host * fill what the block leaves",
         "User global-user\n"
         "Host web\n"
         "    HostName 10.0.0.5\n"
         "    Port 2222\n"
         "Host *\n"
         "    User fallback\n"
         "    Port 2200\n"
         "    ProxyJump ops@bastion:2201,second\n",
         {"web"}},
        {"the first value of a keyword wins, in a block and across blocks",
         "Host db\n"
         "    Port 2301\n"
         "    Port 2302\n"
         "    User first\n"
         "Host db other\n"
         "    Port 2303\n"
         "    User second\n"
         "    HostName other.example.org\n",
         {"db", "db", "other"}},
        {"every concrete alias of a Host line is an item; patterns and negations are not",
         "Host db db-alias web-* !db-old ?x\n"
         "    HostName %h.Example.org\n"
         "Host web-1 db-old\n"
         "    Port 2401\n"
         "Host * !db-alias\n"
         "    User not-for-db-alias\n",
         {"db", "db-alias", "web-1", "db-old"}},
        {"%h is the alias and %% a percent sign",
         "Host node7\n"
         "    HostName %h-%%.lab.test\n",
         {"node7"}},
        {"a Match block lends nothing to the block before it",
         "Host app\n"
         "    HostName 10.0.0.9\n"
         "Match host 10.99.99.99\n"
         "    Port 2345\n"
         "    User matched\n"
         "Host *\n"
         "    Port 2200\n",
         {"app"}},
        {"ProxyJump none is a value: a later block lends no jump",
         "Host direct\n"
         "    ProxyJump none\n"
         "Host hopped\n"
         "    ProxyJump bastion\n"
         "Host *\n"
         "    ProxyJump edge@gateway:2022\n",
         {"direct", "hopped"}},
        {"= forms, quotes and case of keywords",
         "host=\"quoted\"\n"
         "  HOSTNAME = 10.0.0.77\n"
         "  user=deploy\n"
         "  PORT=+2600\n",
         {"quoted"}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        const fs::path file = root / ("ssh_config_" + std::to_string(k));
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before ssh opens the file.
        std::ofstream(file) << c.config;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

        const json items = preview(c.config);
        std::vector<std::string> names;
        for (const auto& i : items) names.push_back(i["name"]);
        // Comparing whole vectors checks order and repeats as well as membership.
        EXPECT_EQ(names, c.aliases) << items;
        for (const auto& i : items) {
            const std::string alias = i["name"];
            auto want = ssh_g(file, alias);
            // Dereferencing want needs this check; a failure ends the whole test, later cases
            // included.
            ASSERT_TRUE(want) << "ssh -G refused " << alias;
            // Brings the preview into ssh's form: the numeric port becomes text, a null username
            // the current user, and a null jump the empty string that ssh_g gives when no
            // proxyjump is printed.
            Resolved got{lower(i["host"]), std::to_string(i["port"].get<int>()),
                         i["username"].is_null() ? me : i["username"].get<std::string>(),
                         i["jump_name"].is_null() ? "" : i["jump_name"].get<std::string>()};
            EXPECT_EQ(got, *want) << alias;
            // The test only previews and never asks for an import, so no alias should be reported
            // as existing.
            EXPECT_EQ(i["exists"], false);
        }
    }
}

}  // namespace
}  // namespace velmora::test
