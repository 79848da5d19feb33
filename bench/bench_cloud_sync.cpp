// Cloud sync beside its anchors, in alternating rounds (median and range of
// each, and of the ratio):
//  1. derive_key beside libargon2's argon2id_hash_raw with the same parameters;
//  2. a prepare over 10,000 cloud and 10,000 local snippets through the real
//     program, beside two derivations plus nlohmann parsing both lists;
//  3. an op-1 apply of 10,000 snippets and 1,000 devices through the program
//     and the account-service stand-in, beside three derivations plus one
//     SQLite transaction inserting the same rows with a prepared statement.
// Runs the real program on port 18790: run it inside `unshare -n` (with lo up).
// usage: bench_cloud_sync [rounds]
#include <argon2.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_program.hpp"
#include "figures.hpp"
#include "platform/service/cloud_sync_crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace cs = velmora::cloud_sync;

constexpr const char* kPassword = "bench-sync-pw";
constexpr int kSnippets = 10000;
constexpr int kDevices = 1000;

// POST with a body; GET for the method "GET".
std::string request(CURL* h, const std::string& method, const std::string& url, const std::string& body,
                    const std::string& bearer = {}) {
    return velmora::bench::curl_request(h, url, method == "POST" ? &body : nullptr, bearer);
}

void expect_ok(const std::string& answer, const char* what) {
    auto parsed = json::parse(answer, nullptr, false);
    if (!parsed.is_object() || parsed.value("code", 0) != 200) {
        std::fprintf(stderr, "%s failed: %.300s\n", what, answer.c_str());
        std::exit(1);
    }
}

void report(const char* ours_name, const char* anchor_name, const std::vector<double>& a,
            const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    using velmora::bench::median;
    using velmora::bench::range;
    auto [alo, ahi] = range(a);
    auto [blo, bhi] = range(b);
    auto [rlo, rhi] = range(r);
    std::printf("%-44s median %9.1f ms  range %9.1f .. %9.1f\n", ours_name, median(a), alo, ahi);
    std::printf("%-44s median %9.1f ms  range %9.1f .. %9.1f\n", anchor_name, median(b), blo, bhi);
    std::printf("%-44s median %9.3f     range %9.3f .. %9.3f\n", "ratio", median(r), rlo, rhi);
}

double ms(const std::function<void()>& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The rows in one transaction through one prepared statement per table, the
// columns taken from the first row.
void insert_rows(sqlite3* db, const std::string& table, const json& rows) {
    if (rows.empty()) return;
    std::string cols, marks;
    std::vector<std::string> keys;
    for (auto& [k, v] : rows[0].items()) {
        keys.push_back(k);
        cols += (cols.empty() ? "\"" : ",\"") + k + "\"";
        marks += marks.empty() ? "?" : ",?";
    }
    std::string sql = "INSERT OR REPLACE INTO \"" + table + "\" (" + cols + ") VALUES (" + marks + ")";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto& v = row[keys[i]];
            int at = static_cast<int>(i + 1);
            if (v.is_number_integer()) sqlite3_bind_int64(st, at, v.get<std::int64_t>());
            else if (v.is_string()) sqlite3_bind_text(st, at, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            else if (v.is_null()) sqlite3_bind_null(st, at);
            else sqlite3_bind_text(st, at, v.dump().c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

void create_table(sqlite3* db, const std::string& table, const json& rows) {
    std::string cols;
    for (auto& [k, v] : rows[0].items()) cols += (cols.empty() ? "\"" : ",\"") + k + (k == "id" ? "\" TEXT PRIMARY KEY" : "\"");
    sqlite3_exec(db, ("CREATE TABLE IF NOT EXISTS \"" + table + "\" (" + cols + ")").c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto salt = cs::new_salt();

    // 1. The derivation beside the library's own call.
    {
        std::vector<double> a, b;
        std::uint8_t out[64];
        for (int i = 0; i < rounds + 1; ++i) {
            double x = ms([&] { cs::derive_key(kPassword, salt); });
            double y = ms([&] {
                argon2id_hash_raw(3, 65536, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), out, 64);
            });
            if (i == 0) continue;  // warm-up
            a.push_back(x);
            b.push_back(y);
        }
        std::printf("rounds %d\n", rounds);
        report("derive_key", "anchor: argon2id_hash_raw", a, b);
    }

    velmora::bench::AccountProgram program("bench@example.com", "cloud-sync");
    auto& peer = program.peer;
    const auto& data = program.data;
    const std::string local = velmora::bench::AccountProgram::kLocal;
    CURL* h = curl_easy_init();
    expect_ok(request(h, "POST", local + "/account/client_login", R"({"email":"bench@example.com","password":"pw"})"),
              "sign-in");
    auto token = json::parse(request(h, "GET", local + "/account/token", ""))["data"].get<std::string>();

    json snippets = json::array();
    for (int i = 0; i < kSnippets; ++i)
        snippets.push_back({{"id", "s" + std::to_string(i)}, {"name", "snippet " + std::to_string(i)},
                            {"command", "systemctl status unit-" + std::to_string(i)}, {"sort", i % 100}});
    json devices = json::array();
    for (int i = 0; i < kDevices; ++i)
        devices.push_back({{"id", "d" + std::to_string(i)}, {"name", "device " + std::to_string(i)},
                           {"host", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)}, {"type", 1},
                           {"os_type", 0}});
    // In batches under SQLite's limit of bound values per statement.
    for (std::size_t at = 0; at < snippets.size(); at += 2000) {
        json part(snippets.begin() + static_cast<long>(at),
                  snippets.begin() + static_cast<long>(std::min(at + 2000, snippets.size())));
        expect_ok(request(h, "POST", local + "/snippet/insert_batch", part.dump(), token), "snippet insert");
    }
    expect_ok(request(h, "POST", local + "/device/insert_batch", devices.dump(), token), "device insert");
    const auto local_snippets = json::parse(request(h, "GET", local + "/snippet/select_all", "", token))["data"];
    const auto local_devices = json::parse(request(h, "GET", local + "/device/select_all", "", token))["data"];
    const std::string snippet_text = local_snippets.dump();

    // 2. The cloud holds the same 10,000 snippets under another installation's
    // version: every prepare compares them all.
    {
        auto key = cs::derive_key(kPassword, salt);
        json items = json::array({{{"type", 16}, {"payload", cs::encrypt(key.cipher(), salt, 16, snippet_text)}},
                                  {{"type", 0}, {"payload", cs::encode_verify(key, salt, "fedcba9876543210fedcb")}}});
        peer.control("items", {{"email", "bench@example.com"}, {"items", items}});
        const std::string body = json{{"op", 1}, {"password", kPassword}}.dump();
        std::vector<double> a, b;
        for (int i = 0; i < rounds + 1; ++i) {
            double x = ms([&] {
                auto answer = request(h, "POST", local + "/cloud_sync/prepare", body, token);
                expect_ok(answer, "prepare");
                if (json::parse(answer)["data"]["conflicts"].size() != 0) std::exit(1);
            });
            double y = ms([&] {
                cs::derive_key(kPassword, salt);
                cs::derive_key(kPassword, salt);
                auto c = json::parse(snippet_text);
                auto l = json::parse(snippet_text);
                if (c.size() != l.size()) std::exit(1);
            });
            if (i == 0) continue;
            a.push_back(x);
            b.push_back(y);
        }
        report("prepare, 10,000 cloud and local snippets", "anchor: 2 derive_key + 2 nlohmann parses", a, b);
    }

    // 3. Op-1 applies: downloads, merges, seals, uploads and imports every table.
    {
        const std::string body = json{{"op", 1}, {"password", kPassword}, {"choices", json::array()}}.dump();
        auto db_path = data / "anchor.db";
        std::vector<double> a, b;
        for (int i = 0; i < rounds + 1; ++i) {
            double x = ms([&] { expect_ok(request(h, "POST", local + "/cloud_sync/apply", body, token), "apply"); });
            std::filesystem::remove(db_path);
            sqlite3* db = nullptr;
            sqlite3_open(db_path.c_str(), &db);
            create_table(db, "snippet", local_snippets);
            create_table(db, "device", local_devices);
            double y = ms([&] {
                for (int k = 0; k < 3; ++k) cs::derive_key(kPassword, salt);
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                insert_rows(db, "snippet", local_snippets);
                insert_rows(db, "device", local_devices);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            });
            sqlite3_close(db);
            if (i == 0) continue;
            a.push_back(x);
            b.push_back(y);
        }
        report("apply op 1, 10,000 snippets and 1,000 devices", "anchor: 3 derive_key + 1 SQLite transaction", a, b);
    }
    std::printf("load %s\n", velmora::bench::loadavg().c_str());

    curl_easy_cleanup(h);
    return 0;
}
