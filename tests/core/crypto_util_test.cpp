/*
 * Exercises field encryption, the master key behind it and the recovery phrase that restores that
 * key. Text is sealed as "enc1:" plus base64, under a 32-byte key which the installed key store
 * holds as base64 and the phrase spells in hex. The store, the stored-value probe and the
 * broken-key flag are process-wide state, so the tests install what they need and put store and
 * probe back afterwards. Swapping the store for another object on the same data plays the part of
 * a restart. Memory stores cover the logic, and file stores in a temporary directory cover modes,
 * damaged files and missing files.
 */
#include "core/crypto_util.hpp"

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base64_util.hpp"
#include "core/error.hpp"
#include "core/key_store.hpp"
#include "core/temp_dir.hpp"

namespace velmora {
namespace crypto_util_test {

using crypto_util::decrypt_text;
using crypto_util::encrypt_text;

// Key bytes 0x00..0x1F and a value sealed with them by an independent AES-GCM
// implementation (nonce 0x64..0x6F, plaintext "pässwörd").
constexpr const char* kKnownKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The payload is 38 bytes: 12 of nonce, 10 of ciphertext (eight characters, two of them two bytes
// long in UTF-8) and 16 of tag.
constexpr const char* kKnownValue = "enc1:ZGVmZ2hpamtsbW5vONh6FQqelShMBmM/AoZD2Dtz+sAK/Vmj790=";
// Spells the same 32 bytes as kKnownKey, four bytes to a group, so the two constants must change
// together.
constexpr const char* kKnownPhrase =
    "00010203-04050607-08090A0B-0C0D0E0F-10111213-14151617-18191A1B-1C1D1E1F";

// A file that cannot be opened reads as an empty string, because the stream iterator is then at
// its end from the start.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the text can be read back on the
// next line. The parent directory must already exist; tests create it first.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Turns a thrown Error into its detailed text so that tests can compare messages. Exceptions of
// other types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.detailed();
    }
    // A call that wrongly succeeds then shows up as a readable mismatch instead of an empty
    // string.
    return "no error";
}

// Gives each test its own empty memory store, hence its own key. The broken-key flag is not reset
// here, so it can carry over from one test to the next in the same process.
class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override { use(std::make_shared<MemoryKeyStore>()); }
    void TearDown() override {
        // Some probes capture a test's local variables by reference. Those are gone once the test
        // body ends, so the probe must be dropped before other code can call it.
        crypto_util::set_stored_value_probe(nullptr);
        crypto_util::set_key_store(nullptr);
    }
    // Keeps a second handle in `store`, so a test can look at what was written or reinstall the
    // same key later. The copy has to come before the move, which empties `s`.
    void use(std::shared_ptr<KeyStore> s) {
        store = s;
        crypto_util::set_key_store(std::move(s));
    }
    std::shared_ptr<KeyStore> store;
};

TEST_F(CryptoTest, round_trips_every_plain_text) {
    // The near misses of the prefix ("enc", "enc1", upper case) must be sealed like other text.
    // The explicit length 10 keeps the embedded NUL, where a plain C string would end after "nul".
    const std::string cases[] = {"abc", "a", "enc", "enc1", "ENC1:upper", "пароль 密码 🔑",
                                 std::string(100000, 'x'), std::string("nul\0inside", 10)};
    for (const auto& plain : cases) {
        const auto sealed = encrypt_text(plain);
        // The message is cut to 20 bytes so that the 100000-character case does not flood the log.
        EXPECT_TRUE(sealed.starts_with("enc1:")) << plain.substr(0, 20);
        EXPECT_EQ(decrypt_text(sealed), plain);
    }
}

TEST_F(CryptoTest, sealed_form_is_nonce_ciphertext_and_tag_with_fresh_nonces) {
    const auto a = encrypt_text("abc");
    const auto b = encrypt_text("abc");
    // GCM loses its protection when a nonce repeats under one key, so sealing the same text twice
    // has to give different results.
    EXPECT_NE(a, b);
    // Skipping the five characters of "enc1:" leaves 31 bytes. GCM ciphertext is as long as its
    // plain text, here 3 bytes.
    EXPECT_EQ(base64_util::decode(std::string_view(a).substr(5)).size(), 12u + 3u + 16u);
    // Empty text stays empty in both directions, so an empty field gets no prefix and needs no
    // decryption.
    EXPECT_EQ(encrypt_text(""), "");
    EXPECT_EQ(decrypt_text(""), "");
}

TEST_F(CryptoTest, reads_a_value_sealed_by_another_implementation) {
    use(std::make_shared<MemoryKeyStore>(kKnownKey));
    EXPECT_EQ(decrypt_text(kKnownValue), "pässwörd");
    EXPECT_EQ(crypto_util::export_phrase(), kKnownPhrase);
}

// The prefix counts only at the very start, in lower case and with its colon. Everything else is
// taken as plain text and handed back.
TEST_F(CryptoTest, text_without_the_prefix_is_returned_unchanged) {
    for (const char* plain : {"hello", "enc", "enc1", "ENC1:AAAA", " enc1:AAAA"}) {
        EXPECT_EQ(decrypt_text(plain), plain);
    }
}

TEST_F(CryptoTest, malformed_values_are_errors_to_the_caller) {
    // The plain text has 12 bytes, so the raw value has 40: nonce at 0 to 11, ciphertext at 12 to
    // 23, tag at 24 to 39. The flips at 0, 14 and the last byte hit one part each.
    const auto good = encrypt_text("secret value");
    auto flip = [&](std::size_t byte) {  // an index past the end flips the last byte
        auto raw = base64_util::decode(std::string_view(good).substr(5));
        raw.at(byte < raw.size() ? byte : raw.size() - 1) ^= 0x01;
        return "enc1:" + base64_util::encode(raw);
    };
    // The checks run in order: base64 first, then length, then authentication. A payload of up to
    // 12 bytes is a length error, while 13 bytes already reach authentication. Cutting four
    // characters off `good` removes its last padded group, leaving 39 bytes of valid base64, so
    // that case fails authentication and not decoding.
    const std::string decode = "failed to decode encrypted field";
    const std::string auth = "field decryption failed, the master key in the system credential store may be lost";
    struct Case {
        std::string value;
        std::string error_prefix;
    } cases[] = {
        {"enc1:", "invalid encrypted field length"},
        {"enc1:" + base64_util::encode(std::string(12, 'n')), "invalid encrypted field length"},
        {"enc1:" + base64_util::encode(std::string(13, 'n')), auth},
        {"enc1:" + base64_util::encode(std::string(27, 'n')), auth},
        {"enc1:@@@@", decode},
        {"enc1:AB==", decode},                     // non-canonical padding bits
        {"enc1:QUJD", "invalid encrypted field length"},
        {"enc1:QUJ", decode},                      // missing padding
        {good + " ", decode},
        {flip(0), auth},                            // nonce
        {flip(14), auth},                           // ciphertext
        {flip(SIZE_MAX), auth},                     // tag
        {good.substr(0, good.size() - 4), auth},    // cut short
    };
    for (const auto& c : cases) {
        const auto err = error_of([&] { decrypt_text(c.value); });
        EXPECT_TRUE(err.starts_with(c.error_prefix)) << c.value << " -> " << err;
    }
    // Failed authentication is what a lost key looks like, so it must have raised the flag by now.
    EXPECT_TRUE(crypto_util::key_broken());
}

TEST_F(CryptoTest, value_under_another_key_marks_the_key_broken) {
    const auto sealed = encrypt_text("under key A");
    // The new store is empty, so a different key gets made. GCM cannot tell a wrong key from
    // damaged data, which is why the message says "may be lost".
    use(std::make_shared<MemoryKeyStore>());
    EXPECT_EQ(error_of([&] { decrypt_text(sealed); }),
              "field decryption failed, the master key in the system credential store may be lost");
    EXPECT_TRUE(crypto_util::key_broken());
}

TEST_F(CryptoTest, prefixed_text_is_kept_only_when_it_decrypts_under_the_current_key) {
    // The last check needs a flag that starts out clear, and the tests above set it on purpose.
    // The test therefore does its work in a process where they have not run.
    if (crypto_util::key_broken()) GTEST_SKIP() << "broken-key flag already set earlier in this process";
    const auto sealed = encrypt_text("secret");
    // A value that already opens under the current key is returned as it is, so saving a field
    // twice does not wrap it twice.
    EXPECT_EQ(encrypt_text(sealed), sealed);

    const auto foreign_key = std::make_shared<MemoryKeyStore>();
    // Calls set_key_store directly instead of use(), so that `store` still points to the first key
    // and can be reinstalled below.
    crypto_util::set_key_store(foreign_key);
    const auto foreign = encrypt_text("other key");
    use(store);

    // These all carry the prefix but do not open: no payload, bad base64, too short, sealed under
    // another key, one character too many. They count as ordinary text a user typed, so they are
    // sealed and come back literally.
    for (const std::string plain : {std::string("enc1:"), std::string("enc1:hello"), std::string("enc1:QUJD"),
                                    foreign, sealed + "x"}) {
        const auto out = encrypt_text(plain);
        EXPECT_NE(out, plain);
        EXPECT_EQ(decrypt_text(out), plain);
    }
    // Trying whether a value decrypts is not a failed decryption.
    EXPECT_FALSE(crypto_util::key_broken());
}

TEST_F(CryptoTest, refuses_to_seal_text_that_is_not_utf8) {
    // The literal is split because "\xffb" would be read as one hex escape.
    EXPECT_TRUE(error_of([] { encrypt_text("a\xff" "b"); }).starts_with("field text is not valid UTF-8"));
}

TEST_F(CryptoTest, phrase_exports_as_eight_upper_case_groups_and_imports_in_any_spacing) {
    const auto phrase = crypto_util::export_phrase();
    // 32 bytes make 64 digits: seven groups with a hyphen and one without, 71 characters in all.
    EXPECT_TRUE(std::regex_match(phrase, std::regex("([0-9A-F]{8}-){7}[0-9A-F]{8}"))) << phrase;
    const auto key = crypto_util::load_or_create_key();

    std::string lower = phrase;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    std::string bare;
    for (char c : phrase) if (c != '-') bare += c;
    std::string spaced;
    // Cuts the digits into fours, followed in turn by a space with a tab (i = 0, 8, ...) and a
    // line break (i = 4, 12, ...).
    for (std::size_t i = 0; i < bare.size(); i += 4) spaced += bare.substr(i, 4) + (i % 8 ? "\n" : " \t");
    // The ideographic space and the no-break space lie outside ASCII, so a check for ASCII white
    // space alone would refuse them.
    const std::string ideographic = "\u3000" + phrase + "\u00a0";

    for (const auto& form : {phrase, lower, bare, spaced, ideographic}) {
        // An empty store would otherwise make a new random key, so equality below shows that the
        // import supplied it.
        use(std::make_shared<MemoryKeyStore>());
        crypto_util::import_phrase(form);
        EXPECT_EQ(crypto_util::load_or_create_key(), key) << form;
    }
}

TEST_F(CryptoTest, malformed_phrases_are_refused_and_the_key_stays) {
    const auto key = crypto_util::load_or_create_key();
    // One digit short of a phrase, so each added character probes the alphabet. A plus sign, which
    // number parsers often accept, must be refused. The last case has 62 digits and a two-byte
    // letter: 64 bytes but 63 characters, reported as non-hex and not as a wrong length.
    const std::string digits63(63, 'A');
    struct Case {
        std::string phrase;
        std::string error;
    } cases[] = {
        {digits63, "recovery phrase must be 64 hex characters, got 63"},
        {"0123456789", "recovery phrase must be 64 hex characters, got 10"},
        {"", "recovery phrase must be 64 hex characters, got 0"},
        {digits63 + "g", "recovery phrase contains non-hex characters"},
        {"+" + digits63, "recovery phrase contains non-hex characters"},
        {digits63.substr(0, 62) + "\u00e9", "recovery phrase contains non-hex characters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { crypto_util::import_phrase(c.phrase); }), c.error);
    }
    EXPECT_EQ(crypto_util::load_or_create_key(), key);
}

// Import tries the new key on the value the probe returns and writes it only if that value opens.
TEST_F(CryptoTest, phrase_that_does_not_open_stored_data_is_refused) {
    const auto stored = encrypt_text("a stored password");
    const auto own_phrase = crypto_util::export_phrase();
    const auto key = crypto_util::load_or_create_key();
    crypto_util::set_stored_value_probe([&] { return std::optional<std::string>(stored); });

    EXPECT_EQ(error_of([&] { crypto_util::import_phrase(kKnownPhrase); }),
              "recovery phrase does not decrypt the stored data; the master key was not changed");
    EXPECT_EQ(crypto_util::load_or_create_key(), key);
    EXPECT_EQ(decrypt_text(stored), "a stored password");

    // The return type is spelled out because a body that only throws would be deduced as void.
    crypto_util::set_stored_value_probe([]() -> std::optional<std::string> { throw Error("database is locked"); });
    // When the check itself cannot run, the phrase is refused as well, since replacing the key
    // could lock out stored data.
    EXPECT_EQ(error_of([&] { crypto_util::import_phrase(kKnownPhrase); }),
              "failed to check the recovery phrase against the stored data: database is locked");
    EXPECT_EQ(crypto_util::load_or_create_key(), key);

    crypto_util::set_stored_value_probe([&] { return std::optional<std::string>(stored); });
    crypto_util::import_phrase(own_phrase);
    EXPECT_EQ(crypto_util::load_or_create_key(), key);
}

TEST_F(CryptoTest, phrase_is_accepted_when_nothing_is_stored_and_takes_effect_at_once) {
    // An empty optional means there is nothing to test against, so a well-formed phrase is
    // accepted.
    crypto_util::set_stored_value_probe([] { return std::optional<std::string>(); });
    crypto_util::import_phrase(kKnownPhrase);
    EXPECT_EQ(store->read(), std::optional<std::string>(kKnownKey));
    // New values are sealed under the imported key, so they survive the restart.
    const auto sealed = encrypt_text("written after import");
    use(std::make_shared<MemoryKeyStore>(kKnownKey));
    EXPECT_EQ(decrypt_text(sealed), "written after import");
}

// A store whose writes fail, as an unwritable key file would.
class ReadOnlyStore final : public KeyStore {
public:
    // Without a secret, the first use has to create a key and fails there. With one, reading works
    // and only an import fails.
    explicit ReadOnlyStore(std::optional<std::string> secret) : secret_(std::move(secret)) {}
    std::string location() const override { return "read-only store"; }
    std::optional<std::string> read() override { return secret_; }
    bool create(std::string_view) override { throw Error("store is read-only"); }
    void replace(std::string_view) override { throw Error("store is read-only"); }

private:
    std::optional<std::string> secret_;
};

TEST_F(CryptoTest, store_write_failures_are_reported_with_context) {
    use(std::make_shared<ReadOnlyStore>(std::nullopt));
    EXPECT_EQ(error_of([] { encrypt_text("x"); }),
              "failed to write master key to system credential store: store is read-only");

    use(std::make_shared<ReadOnlyStore>(kKnownKey));
    EXPECT_EQ(error_of([] { crypto_util::import_phrase(std::string(64, '0')); }),
              "failed to write master key to system credential store: store is read-only");
    // A failed write must leave the old key in use.
    EXPECT_EQ(decrypt_text(kKnownValue), "pässwörd");
}

// Runs on a key file in a temporary directory. The "data" folder does not exist at first, so the
// store has to create it.
class KeyFileTest : public CryptoTest {
protected:
    void SetUp() override { use(std::make_shared<FileKeyStore>(dir.path() / "data")); }
    std::filesystem::path key_file() const { return dir.path() / "data" / "master.key"; }
    test::TempDir dir;
};

TEST_F(KeyFileTest, creates_the_key_file_owner_only_and_reads_it_back) {
    const auto key = crypto_util::load_or_create_key();
    struct stat st{};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type and keeps the special bits, so a stray setuid bit would fail
    // the test too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto text = read_file(key_file());
    // 32 bytes fill 11 base64 groups of four characters, which leaves no room for a line end.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(base64_util::decode(text), std::vector<std::uint8_t>(key.begin(), key.end()));

    EXPECT_EQ(crypto_util::load_or_create_key(), key);
    // A second store on the same folder acts as a restart. The key compared below must come from
    // the file.
    use(std::make_shared<FileKeyStore>(dir.path() / "data"));
    EXPECT_EQ(decrypt_text(encrypt_text("across restarts")), "across restarts");
    EXPECT_EQ(crypto_util::load_or_create_key(), key);
    // No temporary files are left next to the key.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "data"), {}), 1);
}

TEST_F(KeyFileTest, import_replaces_the_key_file_keeping_mode_0600) {
    crypto_util::load_or_create_key();
    ::chmod(key_file().c_str(), 0644);
    // The file was just opened up to mode 0644, so the import has to set 0600 itself and not
    // inherit the old mode. No probe is installed, so the phrase needs no matching data.
    crypto_util::import_phrase(kKnownPhrase);
    EXPECT_EQ(read_file(key_file()), kKnownKey);
    struct stat st{};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KeyFileTest, key_file_with_a_line_end_still_loads) {
    std::filesystem::create_directories(key_file().parent_path());
    write_file(key_file(), std::string(kKnownKey) + "\n");
    EXPECT_EQ(decrypt_text(kKnownValue), "pässwörd");
}

TEST_F(KeyFileTest, broken_key_file_is_a_clear_error_and_is_never_replaced) {
    std::filesystem::create_directories(key_file().parent_path());
    // Valid base64 of the wrong length, so it passes decoding and fails on size. An empty file
    // fails on size as well and is not mistaken for a missing key.
    const std::string sixteen = base64_util::encode(std::string(16, 'k'));
    struct Case {
        std::string content;
        std::string error_prefix;
    } cases[] = {
        {"not base64 at all!", "failed to decode master key: invalid base64"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "failed to decode master key: invalid base64 length"},
        {sixteen, "master key length is not 32 bytes: " + key_file().string() + " holds 16 bytes"},
        {"", "master key length is not 32 bytes"},
    };
    for (const auto& c : cases) {
        write_file(key_file(), c.content);
        use(std::make_shared<FileKeyStore>(dir.path() / "data"));
        // Creating, sealing, exporting and opening all need the key, so each must report the same
        // cause and leave the file alone.
        for (auto op : std::initializer_list<std::function<void()>>{
                 [] { crypto_util::load_or_create_key(); }, [] { encrypt_text("x"); },
                 [] { crypto_util::export_phrase(); }, [] { decrypt_text(kKnownValue); }}) {
            const auto err = error_of(op);
            EXPECT_TRUE(err.starts_with(c.error_prefix)) << err;
        }
        EXPECT_EQ(read_file(key_file()), c.content);
    }
    // Nothing stored can be read without the key: the recovery page must offer the phrase.
    EXPECT_TRUE(crypto_util::key_broken());
}

TEST_F(KeyFileTest, unreadable_key_file_is_a_read_error) {
    // Something exists at the path, so this must not be treated as a first start that may create a
    // key.
    std::filesystem::create_directories(key_file());  // a directory where the file should be
    const auto err = error_of([] { crypto_util::load_or_create_key(); });
    EXPECT_TRUE(err.starts_with("failed to read master key: " + key_file().string() + " is not a regular file")) << err;
    EXPECT_TRUE(std::filesystem::is_directory(key_file()));
}

TEST_F(KeyFileTest, broken_key_file_is_replaced_by_a_matching_phrase) {
    std::filesystem::create_directories(key_file().parent_path());
    write_file(key_file(), "garbage");
    // The probe lets a phrase prove itself against stored data although the current key cannot be
    // read. A wrong phrase leaves even the broken file untouched.
    crypto_util::set_stored_value_probe([] { return std::optional<std::string>(kKnownValue); });
    EXPECT_TRUE(error_of([] { crypto_util::import_phrase(std::string(64, 'f')); }).starts_with("recovery phrase does not decrypt"));
    EXPECT_EQ(read_file(key_file()), "garbage");
    crypto_util::import_phrase(kKnownPhrase);
    EXPECT_EQ(decrypt_text(kKnownValue), "pässwörd");
}

TEST_F(KeyFileTest, a_missing_key_is_never_made_anew_while_encrypted_values_are_stored) {
    // The stored value carries the prefix, which shows that a key once existed. A new key could
    // not open it and would hide the loss.
    crypto_util::set_stored_value_probe([] { return std::optional<std::string>(kKnownValue); });
    const std::string expected = "failed to read master key: " + key_file().string() +
                                 " is missing while the database holds encrypted values";
    for (auto op : std::initializer_list<std::function<void()>>{
             [] { crypto_util::load_or_create_key(); }, [] { encrypt_text("x"); },
             [] { crypto_util::export_phrase(); }, [] { decrypt_text(kKnownValue); }}) {
        const auto err = error_of(op);
        EXPECT_TRUE(err.starts_with(expected)) << err;
        EXPECT_FALSE(std::filesystem::exists(key_file()));
    }
    EXPECT_TRUE(crypto_util::key_broken());
    // The recovery phrase still brings the key back.
    crypto_util::import_phrase(kKnownPhrase);
    EXPECT_EQ(read_file(key_file()), kKnownKey);
    EXPECT_EQ(decrypt_text(kKnownValue), "pässwörd");

    // With nothing encrypted stored, a first start makes its key.
    std::filesystem::remove(key_file());
    // A stored value without the prefix needs no key, so it does not block making a new one.
    crypto_util::set_stored_value_probe([] { return std::optional<std::string>("plain text"); });
    use(std::make_shared<FileKeyStore>(dir.path() / "data"));
    EXPECT_EQ(decrypt_text(encrypt_text("fresh")), "fresh");
    EXPECT_TRUE(std::filesystem::exists(key_file()));
}

TEST(DefaultKeyStore, keeps_the_key_in_the_data_directory) {
    test::TempDir dir;
    test::ScopedEnv env("VELMORA_DATA_DIR", (dir.path() / "nested" / "velmora").c_str());
    // Clearing the store makes the next use open the default one from the environment, so the
    // variable has to be set first.
    crypto_util::set_key_store(nullptr);
    const auto key = crypto_util::load_or_create_key();
    const auto file = dir.path() / "nested" / "velmora" / "master.key";
    EXPECT_EQ(read_file(file), base64_util::encode(key));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // This test has no fixture to clean up, and the default store still points into a directory
    // that is about to go.
    crypto_util::set_key_store(nullptr);
}

TEST(DefaultKeyStore, without_any_directory_the_store_cannot_open) {
    // With all three variables unset there is no place to derive a data directory from, so opening
    // fails before a key is read or made.
    test::ScopedEnv a("VELMORA_DATA_DIR", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", nullptr);
    crypto_util::set_key_store(nullptr);
    EXPECT_TRUE(error_of([] { crypto_util::export_phrase(); }).starts_with("failed to open system credential store: "));
    crypto_util::set_key_store(nullptr);
}

}  // namespace
}  // namespace velmora
