/*
 * Checks small core helpers: random ids, the millisecond clock, SHA-256, Base64, and how the data
 * directory is chosen and created. The tests share no variables and compare results with fixed
 * literals or with what the system reports. Some of them change state that belongs to the whole
 * process, namely environment variables and the umask, and one forks, so they are not fit to run
 * on parallel threads of one process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/base64_util.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/hash_util.hpp"
#include "core/id_factory.hpp"
#include "core/temp_dir.hpp"
#include "core/time_util.hpp"

namespace velmora {
namespace ids_test {

TEST(IdFactory, ids_are_distinct_21_hex_digits_with_version_and_variant) {
    // The widths add up to 12 + 1 + 3 + 1 + 4 = 21, and regex_match must cover the whole string,
    // so a longer or shorter id fails too.
    const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{4}");
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const auto id = id_factory::uuid();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

// Ids come from a block of random bytes kept per thread: a forked child must
// not hand out the ids its parent hands out next.
TEST(IdFactory, a_forked_child_draws_ids_of_its_own) {
    id_factory::uuid();  // the block is filled and partly used
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffered before the fork a second time.
    if (child == 0) {
        auto id = id_factory::uuid();
        (void)!::write(fds[1], id.data(), id.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // Drawn after the fork, so both processes start from the same copied block; without a refill
    // in the child the two ids would be equal.
    auto parent_id = id_factory::uuid();
    std::string child_id(21, '\0');
    ASSERT_EQ(::read(fds[0], child_id.data(), child_id.size()), 21);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(child_id, parent_id);
}

TEST(TimeUtil, now_millis_follows_the_system_clock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = time_util::now_millis();
    EXPECT_GE(now, before);
    // The wide upper bound tolerates a slow machine yet still catches a wrong unit, since
    // microseconds would be a thousand times larger.
    EXPECT_LE(now, before + 60'000);
}

TEST(HashUtil, sha256_matches_published_digests) {
    // The last input holds a NUL, so its length is given; a plain literal would end there. The
    // million bytes fill 15625 blocks of 64 exactly, which pushes the padding into a block of its
    // own.
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_util::sha256_hex(c.input), c.digest) << c.input.size();
}

TEST(Base64, encodes_and_decodes_the_standard_vectors) {
    // The last pair yields the values 62 and 63, which tell the standard alphabet (+ and /) from
    // the URL one (- and _).
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (auto [plain, coded] : vectors) {
        EXPECT_EQ(base64_util::encode(std::string_view(plain)), coded);
        const auto back = base64_util::decode(coded);
        EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    }
}

TEST(Base64, refuses_every_non_canonical_form) {
    // "Zh==" carries the same byte as "Zg==" but leaves a non-zero bit in the unused tail, so
    // accepting it would give one value two spellings.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "====", "Z===",
                            "Zg==Zg==", "Zm9vYg=a"}) {
        EXPECT_THROW(base64_util::decode(bad), Error) << bad;
    }
}

TEST(DataDir, resolves_in_order_of_precedence) {
    // A null entry means unset. An empty variable falls through like an unset one, and a relative
    // XDG_DATA_HOME is passed over for HOME.
    struct Case {
        const char* velmora;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/d/vel", "/x", "/h", "/d/vel"},
        {"", "/x", "/h", "/x/velmora"},
        {nullptr, "/x", "/h", "/x/velmora"},
        {nullptr, "relative", "/h", "/h/.local/share/velmora"},
        {nullptr, "", "/h", "/h/.local/share/velmora"},
        {nullptr, nullptr, "/h", "/h/.local/share/velmora"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("VELMORA_DATA_DIR", c.velmora), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(data_dir::resolve(), std::filesystem::path(c.expected));
    }
    {
        // A relative choice is pinned to the working folder of the start.
        test::ScopedEnv a("VELMORA_DATA_DIR", "rel/vel");
        EXPECT_EQ(data_dir::resolve(), std::filesystem::current_path() / "rel/vel");
    }
    test::ScopedEnv a("VELMORA_DATA_DIR", nullptr), b("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    EXPECT_THROW(data_dir::resolve(), Error);
}

TEST(DataDir, the_directory_in_use_is_the_variable_start_up_set) {
    // HOME is set to show that from_env does not fall back to it as resolve does.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "\xff\xfe"}) {
        test::ScopedEnv a("VELMORA_DATA_DIR", bad), h("HOME", "/h");
        try {
            data_dir::from_env();
            ADD_FAILURE() << "no error for " << (bad ? bad : "(unset)");
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "VELMORA_DATA_DIR not set");
        }
    }
    test::ScopedEnv a("VELMORA_DATA_DIR", "/d/vel");
    EXPECT_EQ(data_dir::from_env(), std::filesystem::path("/d/vel"));
}

TEST(DataDir, private_directories_are_the_owners_only_whatever_the_umask) {
    test::TempDir tmp;
    auto mode = [](const std::filesystem::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    // 0277 is the hard case: it turns a 0700 mkdir into 0500, and a parent without owner write
    // would refuse the child folder.
    for (mode_t mask : {022, 0, 077, 0277}) {
        const mode_t old = ::umask(mask);
        const auto dir = tmp.path() / ("u" + std::to_string(mask)) / "parent" / "velmora";
        data_dir::create_private(dir);
        data_dir::create_private(dir);  // an existing one is fine
        ::umask(old);
        EXPECT_EQ(mode(dir), 0700u) << std::oct << mask;
    }
    // An existing folder of ours is tightened; a file in its place is an error.
    const auto open = tmp.path() / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    data_dir::create_private(open);
    EXPECT_EQ(mode(open), 0700u);
    std::ofstream(tmp.path() / "file") << "x";
    EXPECT_THROW(data_dir::create_private(tmp.path() / "file"), Error);
}

}  // namespace
}  // namespace velmora
