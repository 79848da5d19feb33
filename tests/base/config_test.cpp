/*
 * Checks the embedded TOML text and the AppConfig that creates the data directory. The first tests
 * set VELMORA_DATA_DIR, let resolve_app_toml put it into the text and parse the result, so they
 * see the values a reader of the configuration gets. The later ones give AppConfig a resolver with
 * a fixed answer and run start(), which has to succeed before data_dir() may be asked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

#include "base/config/app_config.hpp"
#include "base/config/app_toml.hpp"
#include "core/error.hpp"
#include "core/temp_dir.hpp"
#include "support/async.hpp"

namespace velmora {
namespace config_test {

namespace fs = std::filesystem;

// Joins a list with commas, the form the build-time constants have: ["/a", "/b"] gives "/a,/b".
// The node must be an array of strings, as neither is checked here.
std::string joined(const toml::node_view<const toml::node>& list) {
    std::string out;
    for (auto& item : *list.as_array()) out += (out.empty() ? "" : ",") + *item.value<std::string>();
    return out;
}


// The path lands inside a TOML string, so quotes, backslashes and line breaks have to be escaped
// for the parser to give back the same bytes. A path that itself holds the placeholder must not be
// expanded a second time.
TEST(EmbeddedConfig, DataDirectoryIsSubstitutedWhateverThePath) {
    test::ScopedEnv guard("VELMORA_DATA_DIR", nullptr);
    struct Case { const char* value; const char* data_dir; };
    const Case cases[] = {
        {"/home/u/.local/share/velmora", "/home/u/.local/share/velmora"},
        {"/tmp/with space/数据 目录", "/tmp/with space/数据 目录"},
        {"/tmp/it's \"quoted\"", "/tmp/it's \"quoted\""},
        {"/tmp/back\\slash", "/tmp/back\\slash"},
        {"/tmp/line\nbreak\ttab", "/tmp/line\nbreak\ttab"},
        {"/tmp/${VELMORA_DATA_DIR}", "/tmp/${VELMORA_DATA_DIR}"},
        {"/tmp/bad\xff" "utf8", ""},  // not valid UTF-8: substituted as empty
    };
    for (auto& c : cases) {
        setenv("VELMORA_DATA_DIR", c.value, 1);
        toml::table t;
        ASSERT_NO_THROW(t = toml::parse(resolve_app_toml())) << c.value;
        EXPECT_EQ(t["system"]["data_dir"].value<std::string>(), std::string(c.data_dir)) << c.value;
        // The log directory is the data directory plus "/logs", so the case that is substituted as
        // empty expects just "/logs".
        EXPECT_EQ(t["logger"]["file"]["dir"].value<std::string>(), std::string(c.data_dir) + "/logs") << c.value;
    }
    // An unset variable gives the same empty value as an unusable one.
    unsetenv("VELMORA_DATA_DIR");
    auto t = toml::parse(resolve_app_toml());
    EXPECT_EQ(t["system"]["data_dir"].value<std::string>(), "");
}

TEST(EmbeddedConfig, KeysAndValues) {
    test::ScopedEnv guard("VELMORA_DATA_DIR", nullptr);
    setenv("VELMORA_DATA_DIR", "/d", 1);
    auto text = resolve_app_toml();
    auto t = toml::parse(text);
    EXPECT_EQ(t["logger"]["override_filter"].value<std::string>(), "info,kiln_core=warn");
    auto file = t["logger"]["file"];
    EXPECT_EQ(file["enable"].value<bool>(), true);
    EXPECT_EQ(file["rotation"].value<std::string>(), "daily");
    EXPECT_EQ(file["max_log_files"].value<int>(), 7);
    EXPECT_EQ(file["filename_prefix"].value<std::string>(), "velmora");
    EXPECT_EQ(file["filename_suffix"].value<std::string>(), "log");
    EXPECT_EQ(t["web"]["binding"].value<std::string>(), "127.0.0.1");
    EXPECT_EQ(t["web"]["port"].value<int>(), 18790);
    EXPECT_EQ(t["web"]["graceful"].value<bool>(), false);
    EXPECT_EQ(t["frontend"]["dev_port"].value<int>(), 15173);
    EXPECT_EQ(t["socket_io"]["default_namespace"].value<std::string>(), "/");
    // The build-time constants are the text's lists.
    const toml::table& ct = t;
    // These checks tie the constants to the text: changing a list in one place alone fails here.
    EXPECT_EQ(joined(ct["auth"]["require_prefixes"]), kRequirePrefixes);
    EXPECT_EQ(joined(ct["auth"]["require_paths"]), kRequirePaths);
    EXPECT_EQ(joined(ct["auth"]["warmup_allow_paths"]), kWarmupAllowPaths);
    EXPECT_EQ(joined(ct["web"]["allow_origins"]), kAllowOrigins);
    EXPECT_EQ(t["auth"]["account_service"].value<std::string>(), kAccountService);
    // Section order as the text gives it.
    std::vector<std::string> order;
    // Each entry is the section's offset followed by its name; stoul below reads the digits and
    // stops at the bracket. The closing bracket in the search text keeps "[logger]" from matching
    // "[logger.file]".
    for (auto* s : {"[system]", "[logger]", "[logger.file]", "[web]", "[frontend]", "[socket_io]", "[auth]"})
        order.push_back(std::to_string(text.find(s)) + s);
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::stoul(order[i - 1]), std::stoul(order[i]));
    // The embedded text itself is untouched.
    EXPECT_NE(kEmbeddedAppToml.find("${VELMORA_DATA_DIR}"), std::string_view::npos);
}

// An empty dir plays a system on which no home directory can be found.
struct FixedDir : AppDataDirResolver {
    std::optional<fs::path> dir;
    fs::path app_data_dir() const override {
        if (!dir) throw Error("home directory not found");
        return *dir;
    }
};

// root is built from tmp, so tmp has to stay declared first.
struct AppConfigTest : testing::Test {
    test::TempDir tmp;
    fs::path root = tmp.path();
};

TEST_F(AppConfigTest, StartCreatesTheDirectoryWithParentsAndKeepsIt) {
    auto resolver = std::make_shared<FixedDir>();
    resolver->dir = root / "a" / "b c" / "数据";
    AppConfig config(resolver);
    AppConfig copy = config;  // the lifecycle registry works on copies
    test::run_async(copy.start());
    EXPECT_TRUE(fs::is_directory(*resolver->dir));
    // Only the copy was started, so the two objects must share the resolved directory.
    EXPECT_EQ(config.data_dir(), *resolver->dir);
    auto got = config.data_dir();
    got += "-changed";
    EXPECT_EQ(config.data_dir(), *resolver->dir);
    test::run_async(config.start());  // an existing directory is fine
}

TEST_F(AppConfigTest, FailuresAreErrorsAndDataDirStaysFatal) {
    // A plain file blocks the directory in two ways below: as a parent of the path and as the path
    // itself.
    std::ofstream(root / "file") << "x";
    struct Case { std::optional<fs::path> dir; const char* context; };
    const Case cases[] = {
        {std::nullopt, "resolve app_data_dir: home directory not found"},
        {root / "file" / "data", "create data dir \""},
        {root / "file", "create data dir \""},
    };
    for (auto& c : cases) {
        auto resolver = std::make_shared<FixedDir>();
        resolver->dir = c.dir;
        AppConfig config(resolver);
        try {
            test::run_async(config.start());
            ADD_FAILURE() << "start succeeded";
        } catch (const Error& e) {
            // rfind from position 0 asks whether the text starts with the context; the rest holds
            // a temporary path that differs between runs.
            EXPECT_EQ(e.detailed().rfind(c.context, 0), 0u) << e.detailed();
        }
        try {
            config.data_dir();
            ADD_FAILURE() << "data_dir succeeded";
        } catch (const FatalError& e) {
            // A failed start leaves no directory behind in the config, so asking for it is a fatal
            // error and not an empty path.
            EXPECT_STREQ(e.what(), "app config not initialized, call start() first");
        }
    }
    EXPECT_EQ(std::ifstream(root / "file").get(), 'x');  // nothing destroyed
}

}  // namespace
}  // namespace velmora
