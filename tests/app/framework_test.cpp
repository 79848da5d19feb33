#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "core/error.hpp"
#include <toml++/toml.h>

#include "base/config/app_config.hpp"
#include "base/config/app_toml.hpp"
#include "base/runtime.hpp"
#include "base/system/framework_app.hpp"
#include "base/system/system_app.hpp"
#include "core/temp_dir.hpp"
#include "platform/desktop/linux_shell.hpp"

namespace velmora {
namespace framework_test {

namespace fs = std::filesystem;

// What a plug-in like the HTTP server sees of the framework.
struct Seen {
    std::string binding;
    std::int64_t port = 0;
    std::string ns;
    bool warmup_found = false;
    bool system_app_found = false;
};
std::mutex g_mutex;
std::optional<Seen> g_seen;  // set by the plug-in's scheduler
std::atomic<int> g_scheduler_runs{0};
std::atomic<bool> g_plugin_built{false};

VELMORA_PLUGIN("TestWebPlugin", [](Framework& framework) {
    g_plugin_built = true;
    Seen seen;
    seen.binding = framework.config()["web"]["binding"].value_or(std::string());
    seen.port = framework.config()["web"]["port"].value_or(std::int64_t{0});
    seen.ns = framework.config()["socket_io"]["default_namespace"].value_or(std::string());
    auto warmup = framework.registry().get<WarmupFlag>();
    seen.warmup_found = warmup != nullptr;
    framework.add_scheduler([seen, &io = framework.io()]() mutable -> boost::asio::awaitable<void> {
        seen.system_app_found = &io == &runtime::io();
        std::lock_guard lock(g_mutex);
        g_seen = seen;
        ++g_scheduler_runs;
        co_return;
    });
});

struct Resolver : AppDataDirResolver {
    fs::path dir;
    fs::path app_data_dir() const override { return dir; }
};

// The real web server plug-in binds the program's fixed port: the process
// tests, which run alone, cover it; these in-process runs leave it out.
void without_web_server() {
    std::erase_if(plugin_entries(), [](const PluginEntry& p) { return std::string_view(p.name) == "WebServerPlugin"; });
}

TEST(Framework, PluginsReadTheirSectionsAndAddSchedulers) {
    without_web_server();
    test::TempDir tmp;
    fs::path dir = tmp.path();
    test::ScopedEnv env("VELMORA_DATA_DIR", dir.c_str());
    auto* framework = new FrameworkApp(resolve_app_toml());  // lives on: schedulers may still run
    auto resolver = std::make_shared<Resolver>();
    resolver->dir = dir;
    framework->registry().add<AppDataDirResolver>(resolver);
    framework->registry().add(std::make_shared<WarmupFlag>());
    // The shell the program registers before its components are built.
    framework->registry().add<DesktopShell>(
        std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"}, std::vector<std::string>{"velmora"}));
    runtime::start();
    boost::asio::co_spawn(runtime::io(), framework->run(), boost::asio::detached);

    for (int i = 0; i < 2000 && g_scheduler_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g_scheduler_runs, 1);
    std::lock_guard lock(g_mutex);
    auto seen = *g_seen;
    EXPECT_EQ(seen.binding, "127.0.0.1");
    EXPECT_EQ(seen.port, 18790);
    EXPECT_EQ(seen.ns, "/");
    EXPECT_TRUE(seen.warmup_found);
    EXPECT_TRUE(seen.system_app_found);
    // Built plug-ins put the lifecycle registry and the components in place.
    EXPECT_TRUE(framework->registry().get<SystemApp>());
    EXPECT_TRUE(framework->registry().get<AppConfig>());
}

TEST(Framework, InstallationFailureStartsNoScheduler) {
    without_web_server();
    test::TempDir tmp;
    fs::path dir = tmp.path();
    test::ScopedEnv env("VELMORA_DATA_DIR", dir.c_str());
    FrameworkApp framework(resolve_app_toml());  // no data-directory resolver: AppConfig cannot install
    framework.registry().add(std::make_shared<WarmupFlag>());
    runtime::start();
    int runs_before = g_scheduler_runs;
    auto done = boost::asio::co_spawn(runtime::io(), framework.run(), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(g_plugin_built);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_scheduler_runs, runs_before);
    std::string log;
    for (auto& e : fs::directory_iterator(dir / "logs")) {
        std::ifstream in(e.path());
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(log.find("velmora::AppDataDirResolver component not exists in registry"), std::string::npos) << log;
}

TEST(Framework, ConfigurationThatIsNotTomlIsAnError) {
    EXPECT_THROW(FrameworkApp("[web\nport = "), Error);
}

}  // namespace
}  // namespace velmora
