#include "app/bootstrap.hpp"

#include <unistd.h>

#include <future>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/config/app_toml.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "base/system/framework_app.hpp"
#include "base/system/system_app.hpp"
#include "core/error.hpp"
#include "core/lazy/preload.hpp"
#include "core/program_pages.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/fatal.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The frame's own failures before logging exists: one line on stderr.
void report(const std::string& text) {
    auto line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Only an abrupt end has the start read every page, which takes as long as
// the file is big: damage written while a run went on and ended cleanly is
// looked for here, once, without holding the start up.
void check_pages_later(std::shared_ptr<DesktopShell> shell, AppRegistry& registry) {
    auto db = registry.get<DataConnFactory>();
    if (!db) return;
    runtime::post_blocking([shell = std::move(shell), db = std::move(db)] {
        std::optional<std::string> why;
        try {
            why = db->check_pages();
        } catch (const std::exception& e) {
            spdlog::warn("[db] 后台页面检查失败: {}", detailed(e));
            return;
        }
        if (!why) {
            spdlog::info("[db] 后台页面检查完成, 未见损坏");
            return;
        }
        spdlog::error("[db] {}", *why);
        shell->notify("Velmora", *why);
    });
}

// Start-up runs much of the program once (its component set-up, the schema,
// the first loads) and idle little of it: once the work it left on the
// blocking pool is over, the code only start-up runs need not stay resident.
void release_startup_pages_later() {
    runtime::when_blocking_idle([] {
        program_pages::release_startup_code();
        return false;
    });
}

asio::awaitable<void> app_setup(std::shared_ptr<DesktopShell> shell) {
    auto warmup = std::make_shared<WarmupFlag>();
    // The framework lives as long as the process: components hold on to its registry.
    static FrameworkApp* framework = nullptr;
    try {
        framework = new FrameworkApp(resolve_app_toml());
    } catch (const std::exception& e) {
        report(fmt::format("framework configuration failed: {}", detailed(e)));
        co_return;
    }
    auto& registry = framework->registry();
    registry.add<DesktopShell>(shell, "velmora::DesktopShell");
    registry.add<AppDataDirResolver>(shell, "velmora::AppDataDirResolver");
    registry.add<WarmupFlag>(warmup, "velmora::WarmupFlag");

    framework->add_scheduler([shell, warmup]() -> asio::awaitable<void> {
        try {
            auto result = co_await handle_app_setup(warmup, framework->registry());
            spdlog::info("[system] {}", result);
            release_startup_pages_later();
            check_pages_later(shell, framework->registry());
        } catch (const FatalError&) {
            auto why = fatal_page::describe(fatal_page::raise(*shell));
            spdlog::error("[system] {}", why);
            warmup->failed.store(std::make_shared<const std::string>(std::move(why)));
            throw Error("startup thread panicked, fatal error page has been pushed");
        }
    });
    co_await framework->run();
}

}  // namespace

void spawn_framework_thread(std::shared_ptr<DesktopShell> shell) {
    try {
        runtime::start_thread("velmora-frame", runtime::kThreadStack, [shell]() mutable {
            runtime::start();
            auto done = asio::co_spawn(runtime::io(), app_setup(std::move(shell)), asio::use_future);
            // This thread only waits while start-up runs on the workers. The
            // settings refresh of a later phase needs the HTTP client library:
            // it loads here meanwhile, once the blocking pool has the thread
            // the database's first phases use, as a thread started during the
            // load would wait for it.
            try {
                auto pool_up = std::make_shared<std::promise<void>>();
                auto up = pool_up->get_future();
                runtime::post_blocking([pool_up] { pool_up->set_value(); });
                up.wait();
            } catch (const std::exception&) {
                // No pool thread for now: the database's start asks for one again.
            }
            // The crypto library's set-up (its configuration file and error
            // texts, about a millisecond) is done here before the HTTP client
            // loads: the database's first phases need it and would otherwise
            // wait for it behind that load.
            OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                                nullptr);
            lazy::preload_http();
            // The TLS library's default provider, set up here beside its load
            // rather than on the start's path; the library sets it up itself
            // at any earlier first use, and one that is there already is fine.
            OPENSSL_init_ssl(0, nullptr);
            try {
                done.get();
            } catch (const std::exception& e) {
                report(fmt::format("framework thread failed: {}", detailed(e)));
            }
        }, true);
    } catch (const std::exception& e) {
        report(fmt::format("failed to spawn the framework thread: {}", detailed(e)));
        std::_Exit(101);
    }
}

}  // namespace velmora
