// Secrets in the real program: what its answers, its log files and its files
// on disk show of the passwords it was given.
#include <sys/stat.h>

#include <cctype>
#include <optional>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace secrets_process_test {

using nlohmann::json;
using boost::beast::http::verb;

// Every secret the tests hand to the program; none may reach a log.
const std::vector<std::string> kSecrets = {
    "pw-Redis-7Qx", "pw-Ssh-8Kd", "pw-Telnet-3Vb", "pw-Rdp-5Nm", "pw-Ftp-2Hs", "pp-Ssh-9Lw",
    "KEYPAIR-PRIVATE-4Tz", "pp-Pair-6Jq", "pw-Decode-1Rf", "987654321123", "pw-Sock-4Gy",
};

// A path that cannot be read gives 0, which matches none of the modes the tests expect, so a
// missing file fails the comparison. The mask keeps the setuid, setgid and sticky bits along with
// the nine permission bits, so a stray special bit fails it too.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// One column of the settings row as the file holds it ("NULL" for SQL NULL).
std::string stored_column(const fs::path& db, const std::string& column) {
    sqlite3* raw = nullptr;
    // The question mark survives if the open, the prepare or the step fails, or if no row matches.
    // That keeps a failed read distinct from SQL NULL and from a real value.
    std::string out = "?";
    // Read-only is enough here and creates no file when the database is absent. The tests call
    // this while the program has the same database open.
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // A column name cannot be bound as an SQL parameter, so it is joined into the text;
        // callers pass fixed names.
        auto sql = "SELECT " + column + " FROM config WHERE id = '000000'";
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // The text belongs to the statement, so it is copied before the finalize below. SQLite
            // converts numbers to text here, which is why an integer column compares as "4".
            out = text ? text : "NULL";
        }
        sqlite3_finalize(st);
    }
    // SQLite can hand back a handle even when the open fails, so the close stands outside the
    // success branch. The statement has to be finalized first, or the close is refused as busy.
    sqlite3_close(raw);
    return out;
}

// Writes one column of the settings row straight into the file.
void store_column(const fs::path& db, const std::string& column, const std::string& value) {
    // A failed ASSERT returns from this helper only; the calling test carries on. The value goes
    // in exactly as given, without the program's encryption, which lets a test plant a damaged
    // secret.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    auto sql = "UPDATE config SET " + column + " = ? WHERE id = '000000'";
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_finalize(st);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so only the change count proves that
    // the settings row was there.
    EXPECT_EQ(sqlite3_changes(raw), 1);
    sqlite3_close(raw);
}

// Each test begins with a running, ready program. Tests that need a failing start stop that one
// and call launch() themselves, because start() expects readiness.
class Secrets : public ProcessTest {
protected:
    void SetUp() override {
        // The mask has to be set before the launch, since a child process inherits it. With 022 a
        // plain create gives at most 0644 for files and 0755 for directories, so the 0600 and 0700
        // expected later cannot come from the mask. The old value is kept because the mask belongs
        // to the whole test process.
        previous_umask = ::umask(022);
        start();
    }
    void TearDown() override {
        ProcessTest::TearDown();
        ::umask(previous_umask);
    }
    // EXPECT is used because ASSERT needs a function that returns void. A failed start is
    // therefore reported, and the caller still gets its reference.
    Proc& start() {
        auto& p = launch();
        EXPECT_TRUE(ready(p)) << p.output();
        // Readiness alone is not taken as proof of the TCP listener. The socket client and the raw
        // origin requests connect to this port directly, so the log line is awaited as well.
        EXPECT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
            << log();
        return p;
    }
    // The HTTP status is 200 even for refused or failed requests; the outcome is in the "code"
    // field, such as 500 or 503. A body that is not JSON yields a discarded value here instead of
    // an exception.
    static json envelope(const HttpAnswer& a) {
        EXPECT_EQ(a.status, 200u) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    // For calls that must succeed. Tests that expect an error code use envelope() directly. A
    // missing "data" key also comes back as null, so a null result does not prove that the key was
    // present.
    static json answer_data(verb method, const std::string& target, const std::string& body = {}) {
        auto e = envelope(http_call(method, target, body));
        EXPECT_EQ(e["code"], 200) << target << ": " << e;
        return e["data"];
    }
    // Everything the program wrote: its log files and its console.
    std::string all_logs() {
        // Every entry of started is read, not just the last, so a test that restarts the program
        // also searches the console of the earlier run.
        std::string out = log();
        for (auto& p : started) out += p.output();
        return out;
    }
    // The logs are copied once at the call, so it belongs at the end of a test; text written
    // afterwards would not be searched.
    void expect_no_secret_in_logs() {
        const auto logs = all_logs();
        for (const auto& s : kSecrets) EXPECT_EQ(logs.find(s), std::string::npos) << s << " is in the log";
    }
    // A device with every profile filled with a known password; its id.
    std::string device_with_passwords() {
        json device{{"id", ""}, {"name", "web"}, {"host", "10.0.0.1"}, {"type", 1}, {"os_type", 0},
                    {"profile", nullptr}, {"updated_at", 0}};
        // The id is sent empty and read from the answer, because the later routes need the one the
        // program assigned.
        std::string id = answer_data(verb::post, "/device/save_with_config", json{{"device", device}}.dump())["device"]["id"];
        // The complete configuration is fetched and sent back with only the secrets changed, so
        // the update body has every field the program expects. The SSH passphrase sits beside
        // "base", not inside it.
        auto full = answer_data(verb::get, "/device/" + id + "/with_config");
        full["config_ssh"]["base"]["password"] = "pw-Ssh-8Kd";
        full["config_ssh"]["passphrase"] = "pp-Ssh-9Lw";
        full["config_telnet"]["base"]["password"] = "pw-Telnet-3Vb";
        full["config_rdp"]["base"]["password"] = "pw-Rdp-5Nm";
        full["config_ftp"]["base"]["password"] = "pw-Ftp-2Hs";
        auto updated = envelope(http_call(verb::post, "/device/update_with_config", full.dump()));
        EXPECT_EQ(updated["code"], 200) << updated;
        return id;
    }

    mode_t previous_umask = 022;
};

// The password goes through its states in order: unset, mask sent while unset, set, mask sent
// back, cleared. Each step checks both the answer and the database, since a masked answer alone
// does not tell what was stored.
TEST_F(Secrets, the_settings_password_never_leaves_in_an_answer) {
    const auto db = data / "app.db";
    json row = answer_data(verb::get, "/config/select/000000");
    EXPECT_EQ(row["redis_password"], nullptr);
    // The mask with nothing stored stores nothing.
    row["redis_password"] = "<redacted>";
    EXPECT_EQ(answer_data(verb::post, "/config/update", row.dump())["redis_password"], nullptr);
    // If the mask were taken literally, the text "<redacted>" would become the password; a SQL
    // NULL in the file rules that out.
    EXPECT_EQ(stored_column(db, "redis_password"), "NULL");

    row["redis_password"] = "pw-Redis-7Qx";
    auto answer = http_call(verb::post, "/config/update", row.dump());
    EXPECT_EQ(envelope(answer)["data"]["redis_password"], "<redacted>");
    EXPECT_EQ(answer.body.find("pw-Redis-7Qx"), std::string::npos) << answer.body;
    const auto encrypted = stored_column(db, "redis_password");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(encrypted.rfind("enc1:", 0), 0u) << encrypted;

    // The single-row and the list route are both checked. The raw body is searched rather than one
    // parsed field, so a leak in any other field is found too.
    for (auto target : {"/config/select/000000", "/config/select_all"}) {
        auto a = http_call(verb::get, target);
        EXPECT_EQ(a.body.find("pw-Redis-7Qx"), std::string::npos) << target << ": " << a.body;
        EXPECT_NE(a.body.find(R"("redis_password":"<redacted>")"), std::string::npos) << target << ": " << a.body;
    }

    // An answer written back unchanged keeps the password, an empty one is
    // still a password, and null clears it.
    auto back = answer_data(verb::get, "/config/select/000000");
    // A second field changes along with the returned mask. Its new value in the file shows that
    // the update was carried out, so the kept password is not just the effect of an ignored
    // request.
    back["suggest_count"] = 4;
    EXPECT_EQ(answer_data(verb::post, "/config/update", back.dump())["redis_password"], "<redacted>");
    // Only the prefix is compared, so the program is free to encrypt the same password again into
    // different bytes.
    EXPECT_EQ(stored_column(db, "redis_password").rfind("enc1:", 0), 0u);
    EXPECT_EQ(stored_column(db, "suggest_count"), "4");
    back["redis_password"] = nullptr;
    EXPECT_EQ(answer_data(verb::post, "/config/update", back.dump())["redis_password"], nullptr);
    EXPECT_EQ(stored_column(db, "redis_password"), "NULL");
    expect_no_secret_in_logs();
}

// Both bodies are copies of a valid configuration with one field of the wrong type, so decoding
// fails at the value that holds the secret. An error text that quoted the offending value would
// expose it.
TEST_F(Secrets, decode_errors_leave_the_request_values_out_of_the_log) {
    json device{{"id", ""}, {"name", "d"}, {"host", "10.0.0.2"}, {"type", 1}, {"os_type", 0},
                {"profile", nullptr}, {"updated_at", 0}};
    std::string id = answer_data(verb::post, "/device/save_with_config", json{{"device", device}}.dump())["device"]["id"];
    const auto full = answer_data(verb::get, "/device/" + id + "/with_config");
    // A base sent as a JSON string that holds the settings, and a numeric password.
    auto as_string = full;
    as_string["config_ssh"]["base"] = R"({"password":"pw-Decode-1Rf"})";
    auto as_number = full;
    // The same digits stand in kSecrets as text, so the log search also finds the password if it
    // is printed as a number.
    as_number["config_telnet"]["base"]["password"] = 987654321123;
    for (const auto& body : {as_string, as_number}) {
        auto answer = envelope(http_call(verb::post, "/device/update_with_config", body.dump()));
        // The caller may read what it sent; the log may not.
        EXPECT_EQ(answer["code"], 500) << answer;
        EXPECT_NE(answer["message"].get<std::string>().find("invalid type"), std::string::npos) << answer;
    }
    // The expected text has "expected" directly after the type name, so a message with the value
    // in between would not match. The log is polled because it may be written later than the
    // answer arrives.
    EXPECT_TRUE(eventually([&] { return log().find("[result] error=invalid type: string, expected") != std::string::npos; }))
        << log();
    EXPECT_TRUE(eventually([&] { return log().find("[result] error=invalid type: integer, expected") != std::string::npos; }))
        << log();

    if (NodeClient::available()) {
        NodeClient client(18790);
        ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); })) << "no socket connection";
        // A message whose envelope does not decode, and one whose payload does not.
        client.emit(json{{"type", "pw-Sock-4Gy"}, {"session_id", "s"}});
        // Here the envelope is well formed, with a numeric type, but shellId is a number and size
        // a string. The failure therefore comes one stage later than for the message above, and
        // has its own log line.
        client.emit(json{{"type", 0}, {"session_id", "s"}, {"payload", {{"data", {{"shellId", 1}, {"size", "pw-Sock-4Gy"}}}}}});
        // The two log texts mean "message decoding failed" and "message handling failed". Waiting
        // for both ensures that the messages were processed before the logs are searched for
        // secrets.
        EXPECT_TRUE(eventually([&] { return log().find("[ws] 消息解码失败") != std::string::npos; })) << log();
        EXPECT_TRUE(eventually([&] { return log().find("[ws] 消息处理失败") != std::string::npos; })) << log();
    } else {
        // A missing client library counts as a failure, not a skip, so the socket part cannot go
        // untested unnoticed.
        ADD_FAILURE() << "socket.io-client is not installed: run npm install in tests/peers";
    }
    expect_no_secret_in_logs();
}

// Every route that exists, read after rows with known secrets were stored.
// A secret shows only where the user edits it: the device's own profiles and
// the key pairs; nowhere else, and never in a log.
TEST_F(Secrets, answers_show_secrets_only_where_the_user_edits_them) {
    auto row = answer_data(verb::get, "/config/select/000000");
    row["redis_password"] = "pw-Redis-7Qx";
    answer_data(verb::post, "/config/update", row.dump());
    const std::string id = device_with_passwords();
    json pair{{"id", ""}, {"name", "deploy"}, {"private_key", "KEYPAIR-PRIVATE-4Tz"}, {"public_key", "ssh-ed25519 AAAA"},
              {"certificate", nullptr}, {"passphrase", "pp-Pair-6Jq"}, {"updated_at", 0}};
    auto stored_pair = envelope(http_call(verb::post, "/config_key_pair/insert", pair.dump()));
    ASSERT_EQ(stored_pair["code"], 200) << stored_pair;
    const std::string pair_id = stored_pair["data"]["id"];

    const std::vector<std::string> device_secrets = {"pw-Ssh-8Kd", "pw-Telnet-3Vb", "pw-Rdp-5Nm", "pw-Ftp-2Hs", "pp-Ssh-9Lw"};
    const std::vector<std::string> pair_secrets = {"KEYPAIR-PRIVATE-4Tz", "pp-Pair-6Jq"};
    struct Case {
        std::string target;
        std::vector<std::string> shown;  // every other secret must be absent
    };
    // An empty list means that no secret may appear. A filled list works both ways: those secrets
    // must be present and all others absent.
    const std::vector<Case> cases = {
        {"/config/select/000000", {}},
        {"/config/select_all", {}},
        {"/device/select/" + id, {}},
        {"/device/select_all", {}},
        {"/device/select_device_tree", {}},
        {"/device/local_device", {}},
        {"/group/select_all", {}},
        {"/session_record/list", {}},
        {"/shell/discover", {}},
        {"/system/fatal_error", {}},
        {"/snippet/select_all", {}},
        {"/port_forward/select/" + id, {}},
        {"/device/" + id + "/with_config", device_secrets},
        {"/device/select_all_with_config", device_secrets},
        {"/config_key_pair/select/" + pair_id, pair_secrets},
        {"/config_key_pair/select_all", pair_secrets},
    };
    for (const auto& c : cases) {
        auto a = http_call(verb::get, c.target);
        EXPECT_EQ(a.status, 200u) << c.target;
        // Presence is compared with expectation for each secret. For /config_key_pair/select_all,
        // "pp-Pair-6Jq" must be found while "pw-Redis-7Qx" must not.
        for (const auto& s : kSecrets) {
            const bool shown = std::find(c.shown.begin(), c.shown.end(), s) != c.shown.end();
            EXPECT_EQ(a.body.find(s) != std::string::npos, shown) << c.target << (shown ? " hides " : " shows ") << s;
        }
    }
    // At rest every one of them is encrypted.
    const auto file = slurp(data / "app.db") + slurp(data / "app.db-wal");
    // The WAL file is searched together with the database because recent commits may still be only
    // there.
    for (const auto& s : kSecrets) EXPECT_EQ(file.find(s), std::string::npos) << s << " is in app.db in clear";
    expect_no_secret_in_logs();
}

TEST_F(Secrets, files_of_the_data_directory_are_the_owners_only_under_umask_022) {
    // Something written, so that the WAL files exist.
    auto row = answer_data(verb::get, "/config/select/000000");
    row["redis_password"] = "pw-Redis-7Qx";
    answer_data(verb::post, "/config/update", row.dump());

    // The session stays open until the modes are read: closing a session
    // without input removes its recording.
    std::optional<NodeClient> client;
    if (NodeClient::available()) {
        // A local shell session starts a recording.
        std::string shell_id;
        // The loop keeps the id of the last shell listed; any discovered shell will do.
        for (const auto& s : answer_data(verb::get, "/shell/discover")) shell_id = s["shell_id"].get<std::string>();
        client.emplace(18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
        json size{{"dpi", 96}, {"cols", 80}, {"rows", 24}, {"pixel_width", 0}, {"pixel_height", 0}};
        client->emit(json{{"type", 0}, {"session_id", "m1"}, {"payload", {{"data", {{"shellId", shell_id}, {"size", size}}}}}});
        // The recording appears some time after the message is sent. The existence check comes
        // first because is_empty throws on a missing directory.
        EXPECT_TRUE(eventually([&] { return fs::exists(data / "recordings") && !fs::is_empty(data / "recordings"); }));
    } else {
        ADD_FAILURE() << "socket.io-client is not installed: run npm install in tests/peers";
    }

    struct Case {
        fs::path path;
        unsigned mode;
    };
    std::vector<Case> cases = {
        {data, 0700}, {data / "app.db", 0600}, {data / "app.db-wal", 0600}, {data / "app.db-shm", 0600},
        {data / "logs", 0700}, {data / "master.key", 0600}, {data / "recordings", 0700},
    };
    if (auto f = log_file()) cases.push_back({*f, 0600});
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty loop instead of an
    // exception; the existence check below then reports it.
    for (auto& e : fs::directory_iterator(data / "recordings", ec)) cases.push_back({e.path(), 0600});
    for (const auto& c : cases) {
        EXPECT_TRUE(fs::exists(c.path)) << c.path;
        EXPECT_EQ(mode_of(c.path), c.mode) << c.path << std::oct << " has mode " << mode_of(c.path);
    }
}

// The phrase of a master key file (base64 of 32 bytes).
std::string phrase_of(std::string key_b64) {
    while (!key_b64.empty() && std::isspace(static_cast<unsigned char>(key_b64.back()))) key_b64.pop_back();
    // The computed size is an upper bound: 32 bytes take 44 base64 characters including padding,
    // for which it gives 33. The string is cut to the count actually decoded below.
    std::string raw(boost::beast::detail::base64::decoded_size(key_b64.size()), '\0');
    auto [n, read] = boost::beast::detail::base64::decode(raw.data(), key_b64.data(), key_b64.size());
    raw.resize(n);
    std::string out;
    // A dash goes before every fourth byte except the first, so bytes 00 01 02 03 04 become
    // "00010203-04". A 32-byte key gives 64 hex digits and 7 dashes, 71 characters in all.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i && i % 4 == 0) out += '-';
        // The cast makes fmt print a number from 00 to FF; a plain char may be negative.
        out += fmt::format("{:02X}", static_cast<unsigned char>(raw[i]));
    }
    return out;
}

// The order matters: recovery is refused while the system is healthy, then the key is removed from
// a stopped program, then a wrong phrase is tried before the right one. A stored password has to
// exist first, because it is what a candidate key is tested against.
TEST_F(Secrets, a_missing_master_key_is_named_and_recovered_never_replaced) {
    auto row = answer_data(verb::get, "/config/select/000000");
    row["redis_password"] = "pw-Redis-7Qx";
    answer_data(verb::post, "/config/update", row.dump());
    const auto key_file = data / "master.key";
    const std::string key = slurp(key_file);
    // While the system runs, nobody swaps its key.
    auto refused = envelope(http_call(verb::post, "/system/recover_master_key",
                                      json{{"phrase", phrase_of(key)}}.dump()));
    EXPECT_EQ(refused, (json{{"code", 500}, {"message", "start-up has not failed: there is nothing to recover"}}));
    EXPECT_EQ(answer_data(verb::get, "/system/fatal_error"), nullptr);
    EXPECT_EQ(slurp(key_file), key);
    // The program must have exited before its key is removed and another instance is launched on
    // the same port and data directory.
    started.back().signal(SIGTERM);
    ASSERT_EQ(started.back().wait(5s), 0);

    const std::string phrase = phrase_of(slurp(key_file));
    ASSERT_EQ(phrase.size(), 71u);
    fs::remove(key_file);

    // launch() is used directly because this start is meant to fail. The process stays alive in
    // that state and keeps answering requests, which the rest of the test relies on.
    auto& p = launch();
    ASSERT_TRUE(eventually([&] { return p.output().find("fatal error page has been pushed") != std::string::npos; }))
        << p.output();
    // No new key: it would make the stored secrets unreadable for good.
    EXPECT_FALSE(fs::exists(key_file));
    // The log names the file.
    EXPECT_TRUE(eventually([&] { return log().find(key_file.string() + " is missing") != std::string::npos; })) << log();

    // Every other route says what is wrong, and names the file.
    auto gate = envelope(http_call(verb::get, "/config/select_all"));
    EXPECT_EQ(gate["code"], 503);
    EXPECT_NE(gate["message"].get<std::string>().find(key_file.string()), std::string::npos) << gate;
    // The gate must not describe a permanent failure as a start still in progress, or a client
    // would keep waiting.
    EXPECT_EQ(gate["message"].get<std::string>().find("warming up"), std::string::npos) << gate;

    // The way out stays open.
    auto fatal = envelope(http_call(verb::get, "/system/fatal_error"));
    EXPECT_EQ(fatal["code"], 200) << fatal;
    // Kind 2 goes with the missing key file; a stored value that cannot be decrypted is reported
    // as kind 1 in the next test.
    EXPECT_EQ(fatal["data"]["kind"], 2) << fatal;
    // 64 hex digits without dashes have the length of a 32-byte key, so the expected refusal is
    // about decryption and not about the form of the phrase.
    auto wrong = envelope(http_call(verb::post, "/system/recover_master_key",
                                    json{{"phrase", std::string(64, '0')}}.dump()));
    EXPECT_EQ(wrong["code"], 500) << wrong;
    EXPECT_NE(wrong["message"].get<std::string>().find("does not decrypt"), std::string::npos) << wrong;
    EXPECT_FALSE(fs::exists(key_file));

    // The right phrase restores the key and restarts into a working system.
    try {
        // The answer may be cut off by the restart.
        http_call(verb::post, "/system/recover_master_key", json{{"phrase", phrase}}.dump());
    } catch (const std::exception&) {
    }
    // The answer may have been lost, so success is judged by the key file appearing.
    ASSERT_TRUE(eventually([&] { return fs::exists(key_file); }, 10s));
    EXPECT_EQ(mode_of(key_file), 0600u);
    // Nothing is launched here: the same Proc has to become ready again after the program's own
    // restart.
    ASSERT_TRUE(ready(p)) << p.output();
    // Connections can fail while the server restarts, so an exception counts as "not yet". The
    // mask in the answer shows that the stored password survived the recovery.
    EXPECT_TRUE(eventually([&] {
        try {
            auto a = http_call(verb::get, "/config/select/000000");
            return a.body.find(R"("redis_password":"<redacted>")") != std::string::npos;
        } catch (const std::exception&) {
            return false;
        }
    })) << p.output();
    expect_no_secret_in_logs();
}

// A stored secret that does not decrypt stops start-up: the user is told why,
// and the place in the code that noticed it is shown nowhere.
TEST_F(Secrets, a_start_up_failure_names_the_fault_without_source_locations) {
    // A stored secret first, so that the master key exists.
    auto row = answer_data(verb::get, "/config/select/000000");
    row["redis_password"] = "pw-Redis-7Qx";
    answer_data(verb::post, "/config/update", row.dump());
    // The program is stopped before its database is edited, so the damaged value is first met
    // during the next start-up.
    started.back().signal(SIGTERM);
    ASSERT_EQ(started.back().wait(5s), 0);
    // Too short to hold a sealed value.
    store_column(data / "app.db", "redis_password", "enc1:AAAA");

    auto& p = launch();
    ASSERT_TRUE(eventually([&] { return p.output().find("fatal error page has been pushed") != std::string::npos; }))
        << p.output();
    auto gate = envelope(http_call(verb::get, "/config/select_all"));
    // The gate puts "start-up failed: " before the message, while the fatal error route below
    // returns it bare. Whole objects are compared, so an added field with a location would fail.
    EXPECT_EQ(gate, (json{{"code", 503}, {"message", "start-up failed: invalid encrypted field length"}}));
    auto fatal = envelope(http_call(verb::get, "/system/fatal_error"));
    EXPECT_EQ(fatal["data"], (json{{"kind", 1}, {"message", "invalid encrypted field length"}})) << fatal;

    const auto logs = all_logs();
    // This comes before the absence checks, which would pass on empty logs without proving
    // anything.
    EXPECT_NE(logs.find("invalid encrypted field length"), std::string::npos) << logs;
    // The two suffixes with a colon catch the usual file and line form, such as "name.cpp:12", for
    // files not named here.
    for (const std::string where : {std::string(VELMORA_SOURCE_DIR), std::string("dao_base_impl.hpp"),
                                    std::string(".hpp:"), std::string(".cpp:")}) {
        EXPECT_EQ(logs.find(where), std::string::npos) << where << " is in the log or on the console:\n" << logs;
    }
}

TEST_F(Secrets, development_origins_are_trusted_only_on_request) {
    // Each call opens its own connection and sends one blocking request, so the io_context is
    // never run. Only the body is returned, because a refusal is recognised by its exact text.
    auto with_origin = [](const std::string& origin) {
        namespace http = boost::beast::http;
        boost::asio::io_context io;
        boost::beast::tcp_stream stream(io);
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 18790));
        http::request<http::string_body> req(http::verb::get, "/config/select/000000", 11);
        req.set(http::field::host, "127.0.0.1:18790");
        req.set(http::field::origin, origin);
        http::write(stream, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        return res.body();
    };
    const std::string forbidden = R"({"code":403,"message":"forbidden origin"})";
    for (auto origin : {"http://localhost:15173", "http://127.0.0.1:15173", "http://localhost:9000", "http://127.0.0.1:9000"})
        EXPECT_EQ(with_origin(origin), forbidden) << origin;
    EXPECT_NE(with_origin("https://velmora.localhost"), forbidden);

    started.back().signal(SIGTERM);
    // The environment is passed on when a process is created, so the variable needs a fresh
    // launch. It is removed right after the start so that later launches from this test process do
    // not inherit it.
    ASSERT_EQ(started.back().wait(5s), 0);
    ::setenv("VELMORA_DEV_ORIGINS", "1", 1);
    start();
    ::unsetenv("VELMORA_DEV_ORIGINS");
    // The two samples together cover both host names and both ports from the refused list.
    for (auto origin : {"http://localhost:15173", "http://127.0.0.1:9000"}) EXPECT_NE(with_origin(origin), forbidden) << origin;
}

}  // namespace
}  // namespace velmora::test
