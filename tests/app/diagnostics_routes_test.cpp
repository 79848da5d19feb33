// The diagnostics archive through "/system/diagnostics/export" on a running
// server signed in at the account stand-in: read back by python's zipfile and
// unzip as independent readers, and searched for every secret the process
// holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "account_fixture.hpp"
#include "core/base64_util.hpp"
#include "core/crypto_util.hpp"
#include "support/loopback_port.hpp"

namespace velmora::test {
namespace diagnostics_routes_test {

namespace fs = std::filesystem;

// Each entry of a ZIP as python's zipfile reads it.
constexpr const char* kReader = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = [{"name": i.filename, "date": list(i.date_time), "method": i.compress_type,
        "text": z.read(i).decode("utf-8", "replace")} for i in z.infolist()]
print(json.dumps(out))
)PY";

// Each test talks to the server over its routes and then reads the result from disk. `dir` is the
// server's data folder, as the manifest's dataDir check shows, so logs put under `dir / "logs"`
// are the ones an export picks up.
class DiagnosticsRoutes : public AccountRoutes {
protected:
    // Writes the reader script into `dir` and runs it on the archive. Parsing is told not to
    // throw, so a script that fails or prints something else gives a discarded value, which the
    // caller's is_array check catches.
    json entries(const fs::path& zip) {
        const auto script = dir / "read_zip.py";
        std::ofstream(script) << kReader;
        return json::parse(run_capture("python3 " + script.string() + " " + zip.string()), nullptr, false);
    }
    // Returns the JSON envelope, whose code field carries the outcome. A test that needs the HTTP
    // status itself uses call() directly, as the 422 check does.
    json export_to(const fs::path& path) {
        return envelope(call("POST", "/system/diagnostics/export", json{{"path", path.string()}}.dump()));
    }
    // The stream is a temporary, closed at the end of its statement. That must come before utime,
    // because a write flushed later would set the modification time back to now. With days_old 2
    // the file's time becomes now minus 172800 seconds.
    static void put(const fs::path& p, const std::string& text, int days_old = 0) {
        std::ofstream(p, std::ios::binary) << text;
        if (days_old == 0) return;
        struct utimbuf t {};
        t.actime = t.modtime = std::time(nullptr) - days_old * 86400;
        ::utime(p.c_str(), &t);
    }
};

TEST_F(DiagnosticsRoutes, the_archive_holds_the_manifest_facts_masked_settings_and_recent_logs_without_secrets) {
    const auto token = signed_in("ann@example.com");
    ASSERT_FALSE(token.empty());
    auto config = app.require<ConfigService>();
    auto row = *run(config->select_config());
    // Two secrets are planted in the settings and one field is emptied, so the masked copy can be
    // checked for both a set and an unset value.
    row.redis_password = "hunter22-redis";
    row.notify_webhook_extra = "X-Hook: extra-secret-value";
    row.notify_email.reset();
    run(config->update(row));
    // The log gets the key in its base64 form, so the search below looks for that text and not for
    // the raw bytes.
    const auto key = crypto_util::load_or_create_key();
    const auto key_text = base64_util::encode(std::span<const std::uint8_t>(key.data(), key.size()));
    const auto phrase = crypto_util::export_phrase();

    const auto logs = dir / "logs";
    fs::create_directories(logs);
    // Two days old, so it still belongs in the archive, and it carries all five secrets the loop
    // below searches for. The four-day-old log must be left out.
    put(logs / "velmora.2.log", "signed in token=" + token + "\nredis hunter22-redis\nphrase " + phrase + "\nkey " +
                                    key_text + "\nhook X-Hook: extra-secret-value\n", 2);
    put(logs / "velmora.1.log", "today\n");
    put(logs / "velmora.4.log", "too old\n", 4);
    put(dir / "outside.txt", "never in the archive");
    // The link has a .log name inside the logs folder but leads outside it. It must not appear
    // among the entries.
    fs::create_symlink(dir / "outside.txt", logs / "link.log");

    // Neither `out` nor `deep` exists yet, so the export has to create both.
    const auto zip = dir / "out" / "deep" / "diag.zip";
    auto got = export_to(zip);
    ASSERT_EQ(got["code"], 200) << got;
    EXPECT_EQ(got["data"]["path"], zip.string());
    // Three JSON files plus the logs of today and of two days ago.
    EXPECT_EQ(got["data"]["files"], 5);
    EXPECT_EQ(got["data"]["bytes"], fs::file_size(zip));
    // The archive is alone in its folder, so no temporary file stayed beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(zip.parent_path()), fs::directory_iterator()), 1);

    auto all = entries(zip);
    ASSERT_TRUE(all.is_array()) << all;
    std::vector<std::string> names;
    for (const auto& e : all) {
        names.push_back(e["name"]);
        // 1980-01-01 is the earliest date a ZIP entry can hold. The logs' real file times must not
        // show through.
        EXPECT_EQ(e["date"], json({1980, 1, 1, 0, 0, 0})) << e["name"];
        EXPECT_EQ(e["method"], 8) << e["name"];  // Deflate
        const std::string text = e["text"];
        for (const auto& secret : {token, std::string("hunter22-redis"), phrase, key_text, std::string("extra-secret-value")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << e["name"] << " holds " << secret;
        }
    }
    // Compared as a list, so order counts: the JSON files come first, then the logs by name,
    // although velmora.2.log was written first. The indexes into `all` below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "system_info.json", "config.json", "logs/velmora.1.log",
                                               "logs/velmora.2.log"}));

    const std::string manifest_text = all[0]["text"];
    EXPECT_NE(manifest_text.back(), '\n');
    EXPECT_NE(manifest_text.find("\n  \"app\": "), std::string::npos) << manifest_text;
    auto manifest = json::parse(manifest_text);
    EXPECT_EQ(manifest["os"], "linux");
    EXPECT_EQ(manifest["arch"], "x86_64");
    EXPECT_EQ(manifest["app"], "Velmora");
    EXPECT_EQ(manifest["version"], "0.1.0");
    EXPECT_EQ(manifest["dataDir"], dir.string());
    // Text positions are compared because parsing would lose the order in which the keys were
    // written.
    EXPECT_LT(manifest_text.find("\"app\""), manifest_text.find("\"arch\""));
    EXPECT_LT(manifest_text.find("\"exportedAt\""), manifest_text.find("\"os\""));
    EXPECT_NE(json::parse(std::string(all[1]["text"])).value("cpuInfo", json()), json());

    auto masked = json::parse(std::string(all[2]["text"]));
    EXPECT_EQ(masked["redis_password"], "<redacted>");
    EXPECT_EQ(masked["notify_webhook_extra"], "<redacted>");
    // An unset field stays null instead of being masked, so a reader can tell "not set" from
    // "hidden".
    EXPECT_EQ(masked["notify_email"], nullptr);
    EXPECT_EQ(masked["id"], "000000");

    const std::string log = all[4]["text"];
    // Just the secret is replaced; the words around it stay, which keeps the log useful.
    EXPECT_NE(log.find("signed in token=<redacted>"), std::string::npos) << log;
    EXPECT_NE(log.find("redis <redacted>"), std::string::npos) << log;

    // An independent reader lists the same five entries.
    const auto listing = run_capture("unzip -l " + zip.string());
    for (const auto& n : names) EXPECT_NE(listing.find(n), std::string::npos) << listing;
}

TEST_F(DiagnosticsRoutes, a_failed_export_leaves_no_partial_archive_and_a_second_replaces_the_first) {
    const auto zip = dir / "diag.zip";
    ASSERT_EQ(export_to(zip)["code"], 200);
    const auto first_size = fs::file_size(zip);
    fs::create_directories(dir / "logs");
    put(dir / "logs" / "velmora.log", std::string(200000, 'x'));
    auto again = export_to(zip);
    ASSERT_EQ(again["code"], 200);
    // The three JSON files and the one new log. The size must differ too, which shows that the old
    // archive was really replaced.
    EXPECT_EQ(again["data"]["files"], 4);
    EXPECT_EQ(again["data"]["bytes"], fs::file_size(zip));
    EXPECT_NE(fs::file_size(zip), first_size);

    // The parent of the requested path is a regular file, so making the folder fails, and the
    // message names that parent and not the archive.
    put(dir / "plain", "a file");
    auto refused = export_to(dir / "plain" / "diag.zip");
    EXPECT_EQ(refused["code"], 500);
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("create " + (dir / "plain").string())) << refused;
    EXPECT_EQ(call("POST", "/system/diagnostics/export", R"({"path":5})").status, 422u);
    // A folder is not the archive: the answer says what the path must name.
    for (const auto& folder : {dir.string(), dir.string() + "/"}) {
        auto named = export_to(folder);
        EXPECT_EQ(named["code"], 500);
        EXPECT_NE(named["message"].get<std::string>().find("must name the ZIP file"), std::string::npos) << named;
    }
    // A log that cannot be read ends the export; nothing is left beside the old archive.
    const auto before = fs::file_size(zip);
    put(dir / "logs" / "locked.log", "x");
    ::chmod((dir / "logs" / "locked.log").c_str(), 0);
    // Root reads files whatever their mode bits say, so the export would succeed there and the
    // check is skipped.
    if (::geteuid() != 0) {
        EXPECT_EQ(export_to(zip)["code"], 500);
        EXPECT_EQ(fs::file_size(zip), before);
    }
    // Looks at the folder that holds the archive, after both successful and refused exports.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    for (const auto& n : names) EXPECT_EQ(n.find("velmix-tmp"), std::string::npos) << n;
}

}  // namespace
}  // namespace velmora::test
