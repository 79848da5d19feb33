// The sealed form of the cloud copy against two outside opinions: the argon2
// command for key derivation, and python's argon2 and AES-GCM for the blobs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/db_fixture.hpp"
#include "core/api/result_model.hpp"
#include "core/base64_util.hpp"
#include "core/temp_dir.hpp"
#include "platform/service/cloud_sync_crypto.hpp"
#include "platform/service/service_cloud_sync.hpp"
#include "support/error_text.hpp"
#include "support/sync_blob.hpp"

namespace velmora::test {
namespace cloud_sync_crypto_test {

using nlohmann::json;
namespace cs = cloud_sync;

// seal() and the default argument of decode() both use this, so a blob from the oracle opens
// unless a test changes the kind, the blob or the password.
constexpr const char* kPassword = "correct-horse";

// Writes the high half of each byte first, in lowercase: 0xAF becomes "af". The derivation test
// compares this text directly with what the argon2 command prints, so case and digit order matter.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies exactly as many characters as a salt holds and does not check the length. The text must
// be at least that long, or the copy reads past its end; extra characters are dropped.
cs::Salt salt_of(std::string_view text) {
    cs::Salt salt{};
    std::copy_n(text.begin(), salt.size(), salt.begin());
    return salt;
}

class CloudSyncCrypto : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so no test of this fixture reaches
    // sync_blob() without the python modules behind it.
    void SetUp() override {
        if (!sync_blob_available()) GTEST_SKIP() << "python3-argon2 and python3-cryptography are needed";
    }
    // The four standard fields are written over whatever extra holds, so a caller can only add
    // other fields, such as a "version". A reply without "blob" becomes an empty string, which
    // then fails in the code under test and not here.
    std::string seal(std::uint8_t kind, const std::string& plain, json extra = json::object()) {
        extra.update({{"op", "seal"}, {"password", kPassword}, {"kind", kind}, {"plain", plain}});
        return sync_blob(extra).value("blob", "");
    }
    // The cache belongs to the caller: passing the same one to several calls lets them share a
    // derived key, and that is what the derivation counts below measure.
    cs::Rows decode(std::uint8_t kind, const std::string& blob, cs::SyncKeyCache& cache,
                    std::string password = kPassword) {
        return run(cs::decode_list(std::move(password), kind, blob, cache));
    }
    // A new cache for each call means no key from an earlier blob can be reused. When nothing is
    // thrown the result is the text "no error", so success can be compared like any failure.
    std::string decode_error(std::uint8_t kind, const std::string& blob) {
        cs::SyncKeyCache cache;
        return error_text([&] { decode(kind, blob, cache); });
    }
};

TEST_F(CloudSyncCrypto, derive_key_equals_the_argon2_command_and_python) {
    // Without the command the comparison with python still runs; only the second opinion is left
    // out.
    const bool command = std::system("command -v argon2 >/dev/null") == 0;
    TempDir tmp;
    const std::string salt = "velmora-salt-16b";
    // A password with a space, one of multi-byte characters and an empty one: the key must depend
    // on the raw bytes, with no trimming and no special case for emptiness.
    for (std::string password : {std::string("correct horse"), std::string("雲同期密碼測試"), std::string()}) {
        SCOPED_TRACE(password);
        auto key = hex(cs::derive_key(password, salt_of(salt)).bytes());
        // 64 key bytes give 128 hex digits, the same length that -l 64 asks of the command.
        EXPECT_EQ(key.size(), 128u);
        // Python gets the salt as hex inside JSON, while the command below takes the same 16
        // characters as plain text.
        json salt_hex = hex({reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()});
        EXPECT_EQ(sync_blob({{"op", "derive"}, {"password", password}, {"salt", salt_hex}}).value("key", ""), key);
        // The command reads no empty password.
        if (!command || password.empty()) continue;
        auto file = tmp.path() / "password";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the command reads the file. No newline is written, because it would count as part
        // of the password.
        std::ofstream(file, std::ios::binary) << password;
        // -id picks Argon2id, -t 3 three passes, -m 16 a memory of 2^16 KiB (64 MiB), -p 1 one
        // lane, and -r prints just the hex digits. These must stay equal to the parameters inside
        // derive_key().
        std::string cmd = "argon2 " + salt + " -id -t 3 -m 16 -p 1 -l 64 -r < '" + file.string() + "'";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        // If the command could not be started, out is still empty and this fails, so a broken run
        // is not mistaken for agreement.
        EXPECT_EQ(out, key);
    }
}

TEST_F(CloudSyncCrypto, blobs_open_both_ways_under_their_kind) {
    // Ours open in the oracle with (1, kind) as associated data.
    auto salt = cs::new_salt();
    auto key = cs::derive_key(kPassword, salt);
    auto ours = cs::encrypt(key.cipher(), salt, 16, R"([{"id":"s1","name":"雲"}])");
    // The whole reply is compared, so an additional field such as "error" would fail the test too.
    EXPECT_EQ(sync_blob({{"op", "open"}, {"password", kPassword}, {"kind", 16}, {"blob", ours}}),
              json({{"plain", R"([{"id":"s1","name":"雲"}])"}}));
    // Password, salt, nonce and bytes are the same as above; only the kind in the associated data
    // differs, 15 for 16, and that alone must break the tag.
    EXPECT_EQ(sync_blob({{"op", "open"}, {"password", kPassword}, {"kind", 15}, {"blob", ours}}).value("error", ""),
              "InvalidTag");
    // Each blob has a fresh nonce under the caller's salt.
    auto again = cs::encrypt(key.cipher(), salt, 16, R"([{"id":"s1","name":"雲"}])");
    auto a = cs::parse_envelope(ours);
    auto b = cs::parse_envelope(again);
    EXPECT_EQ(a.salt, salt);
    EXPECT_EQ(b.salt, salt);
    // Both blobs use one key, and AES-GCM loses its protection when a nonce repeats under a key.
    // The salt may be shared, the nonce may not.
    EXPECT_NE(a.nonce, b.nonce);

    // The oracle's open here; as another kind they are "decrypt failed".
    cs::SyncKeyCache cache;
    auto rows = decode(4, seal(4, R"([{"id":"a","port":22},{"id":"b"}])"), cache);
    EXPECT_EQ(json(rows), json::parse(R"([{"id":"a","port":22},{"id":"b"}])"));
    EXPECT_EQ(decode_error(5, seal(4, "[]")), "decrypt failed");
}

TEST_F(CloudSyncCrypto, damaged_blobs_fail_before_any_derivation) {
    // One byte less than the 45 that a blob with an empty plaintext takes.
    std::vector<std::uint8_t> short_blob(44, 0);
    short_blob[0] = 1;
    auto with_padding = seal(4, "x");  // 46 bytes: ends "=="
    // The case below cuts off two characters, which means something only if they are padding. 46
    // bytes are 15 groups of three and one left over, hence two pad signs; an empty plaintext
    // would give 45 bytes and no padding at all.
    ASSERT_EQ(with_padding.substr(with_padding.size() - 2), "==");
    struct Case {
        std::string name, blob, error;
    } cases[] = {
        {"44 bytes", base64_util::encode(short_blob), "invalid cloud sync payload"},
        {"version 2", seal(4, "[]", {{"version", 2}}), "unsupported cloud sync payload version"},
        {"padding left out", with_padding.substr(0, with_padding.size() - 2), ""},
        {"junk", "not base64!", ""},
        {"white space", with_padding + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, because the counter keeps running across tests and only the
        // difference says anything.
        const auto before = cs::derivation_count();
        auto text = decode_error(4, c.blob);
        // An empty error stands for whatever base64_util::decode() itself reports: its message
        // must come through unchanged. The check against "no error" is needed because two
        // successes would also give equal texts.
        if (c.error.empty()) {
            EXPECT_NE(text, "no error");
            EXPECT_EQ(text, error_text([&] { base64_util::decode(c.blob); }));
        } else {
            EXPECT_EQ(text, c.error);
        }
        // An equal count shows that the blob was refused before the costly argon2 run.
        EXPECT_EQ(cs::derivation_count(), before);
    }
}

TEST_F(CloudSyncCrypto, the_shortest_blob_opens_to_nothing) {
    auto blob = seal(4, "");
    auto env = cs::parse_envelope(blob);
    // With no plaintext, what remains is the fixed part of a blob: 45 bytes.
    EXPECT_EQ(base64_util::decode(blob).size(), 45u);
    auto key = cs::derive_key(kPassword, env.salt);
    // Decryption on its own succeeds with an empty text, so the failure that follows must come
    // from a later stage.
    EXPECT_EQ(cs::decrypt(key.cipher(), 4, env.nonce, env.sealed), "");
    // An empty plaintext is no JSON: the reader's own error.
    auto text = decode_error(4, blob);
    EXPECT_NE(text, "no error");
    EXPECT_NE(text, "decrypt failed");
}

TEST_F(CloudSyncCrypto, lists_must_be_arrays_of_objects_with_text_ids) {
    struct Case {
        std::string plain, error;
    } cases[] = {
        {R"({"id":"a"})", "cloud sync payload must be array"},
        {R"([{"id":"a"},1])", "cloud sync item must be object"},
        {"[]", "no error"},
    };
    // Each text is properly sealed under kind 16, so the errors come from the checks after
    // decryption.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(decode_error(16, seal(16, c.plain)), c.error);
    }
    // These rows go straight to object_id() without any sealing. A wrong type, an empty text and a
    // missing id each have their own message.
    struct Id {
        json row;
        std::string error;
    } ids[] = {
        {{{"id", 5}}, "cloud sync item id must be string"},
        {{{"id", ""}}, "cloud sync item id is empty"},
        {{{"name", "x"}}, "cloud sync item missing id"},
    };
    for (const auto& c : ids) EXPECT_EQ(error_text([&] { cs::object_id(c.row); }), c.error) << c.row;
    EXPECT_EQ(cs::object_id({{"id", "s1"}}), "s1");
}

TEST_F(CloudSyncCrypto, blobs_of_one_salt_cost_one_derivation) {
    auto snapshot = sync_blob({{"op", "snapshot"},
                               {"password", kPassword},
                               {"tables", {{"4", json::array({{{"id", "a"}}})}, {"16", json::array({{{"id", "b"}}})}}}});
    auto items = snapshot["items"];
    // Two tables give three items; the test decodes just the first two.
    ASSERT_EQ(items.size(), 3u);
    cs::SyncKeyCache cache;
    const auto before = cs::derivation_count();
    // The kind is taken from the item itself, so the test does not depend on the order of the
    // tables, while a wrong kind would fail the tag.
    EXPECT_EQ(decode(items[0]["type"], items[0]["payload"], cache).size(), 1u);
    EXPECT_EQ(decode(items[1]["type"], items[1]["payload"], cache).size(), 1u);
    EXPECT_EQ(cs::derivation_count(), before + 1);
    // Another salt replaces the entry.
    decode(16, seal(16, "[]"), cache);
    // seal() made this blob separately, under a salt of its own, so the cached key did not fit and
    // a second derivation was due.
    EXPECT_EQ(cs::derivation_count(), before + 2);
}

TEST_F(CloudSyncCrypto, the_check_record_tells_a_wrong_password) {
    auto salt = cs::new_salt();
    auto key = cs::derive_key(kPassword, salt);
    auto ours = cs::encode_verify(key, salt, "0123456789abcdef01234");
    // Parsing and dumping again puts the members in sorted order without spaces, so the comparison
    // does not hang on how the record was written.
    EXPECT_EQ(json::parse(sync_blob({{"op", "open"}, {"password", kPassword}, {"kind", 0}, {"blob", ours}})["plain"]
                              .get<std::string>())
                  .dump(),
              R"({"magic":"velmora-cloud-sync-v1","version":"0123456789abcdef01234"})");
    EXPECT_EQ(run(cs::decode_verify(kPassword, ours)), "0123456789abcdef01234");

    // Code 0 means that no business error was raised. The bare magic is accepted but carries no
    // version, so an empty version alone does not mean failure; a wrong password and a wrong
    // record share code 40036.
    struct Case {
        std::string name, password, blob;
        int code;
        std::optional<std::string> version;
    } cases[] = {
        {"wrong password", "wrong-horse", ours, 40036, std::nullopt},
        {"bare magic", kPassword, seal(0, "velmora-cloud-sync-v1"), 0, std::nullopt},
        {"no version", kPassword, seal(0, R"({"magic":"velmora-cloud-sync-v1"})"), 40036, std::nullopt},
        {"other magic", kPassword, seal(0, R"({"magic":"velmora-cloud-sync-v2","version":"x"})"), 40036, std::nullopt},
        {"a list, not the record", kPassword, seal(0, "[]"), 40036, std::nullopt},
        {"sealed as a list", kPassword, seal(1, "velmora-cloud-sync-v1"), 40036, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the call throws, which is why the failing cases expect nullopt.
        std::optional<std::string> version;
        EXPECT_EQ(biz_code_of([&] { version = run(cs::decode_verify(c.password, c.blob)); }), c.code);
        EXPECT_EQ(version, c.version);
    }
}

// Needs no fixture, since no blob is made, and so it also runs without the python modules. The
// accepted range is 6 to 20 characters, with 40034 below it and 40035 above. The last case has
// five characters in 15 bytes: a count of bytes would let it pass.
TEST(CloudSyncPassword, counted_in_characters) {
    struct Case {
        std::string password;
        int code;
    } cases[] = {
        {"", 40034},
        {"12345", 40034},
        {"123456", 0},
        {"雲同期密碼測", 0},  // six characters of three bytes each
        {std::string(20, 'a'), 0},
        {std::string(21, 'a'), 40035},
        {"雲同期密碼", 40034},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(biz_code_of([&] { CloudSyncService::require_password(c.password); }), c.code);
    }
}

}  // namespace
}  // namespace velmora::test
