// The framework plug-in that assembles the router and adds the serving loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "app/control/control_tool_bridge.hpp"
#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "app/http/ws_bridge.hpp"
#include "base/runtime.hpp"
#include "base/system/framework.hpp"
#include "core/error.hpp"

namespace velmora::http {
namespace {

struct WebSettings {
    std::string binding;
    std::uint16_t port = 0;
};

WebSettings read_web(const toml::table& config) {
    auto web = config["web"];
    // In toml++ a lookup under a missing section gives an empty value, so both reads may come
    // before the section check.
    auto binding = web["binding"].value<std::string>();
    auto port = web["port"].value<std::int64_t>();
    if (!web.is_table()) fatal("web plugin config load failed: missing section [web]");
    if (!binding) fatal("web plugin config load failed: [web] binding must be a string");
    // Zero passes: the system then picks the port at bind. The range check must precede the
    // narrowing below, where 65536 would become 0.
    if (!port || *port < 0 || *port > 65535) fatal("web plugin config load failed: [web] port must be a TCP port");
    return {*binding, static_cast<std::uint16_t>(*port)};
}

void build(Framework& fw) {
    auto web = read_web(fw.config());

    // Stays null without a [socket_io] table; the server then routes that path like any other.
    std::shared_ptr<SocketIoEndpoint> endpoint;
    if (auto section = fw.config()["socket_io"]; section.is_table()) {
        SocketIoOptions options;
        options.default_namespace = section["default_namespace"].value_or(std::string("/"));
        endpoint = std::make_shared<SocketIoEndpoint>(std::move(options));
        // Installed before the server runs, since messages arriving without a listener are
        // dropped.
        endpoint->set_listener(ws_manager_bridge(fw.registry()));
        fw.registry().add(endpoint);
    }

    auto router = std::make_shared<Router>(registered_route_sets());
    fw.registry().add(router);

    WebServerOptions options;
    options.binding = web.binding;
    options.port = web.port;
    options.warmup = fw.registry().get<WarmupFlag>();
    options.registry = &fw.registry();
    options.socket_io = endpoint;
    // Each connection on one serving thread: its reads, handler and writes
    // never hand off between threads, and the threads share no poller.
    options.connection_executor = runtime::serving_executor;
    // Called after the first bind alone, with the port really bound. The bridge is looked up then,
    // not while plug-ins are still being built.
    options.on_started = [&fw](std::uint16_t port) {
        if (auto bridge = fw.registry().get<ToolBridgeController>()) bridge->listening(port);
    };
    // `WebServer` would replace a null flag with one already marked ready, so its absence must be
    // caught here.
    if (!options.warmup) fatal("web plugin needs the warm-up flag in the registry");

    // The captures live in the lambda object, not in the coroutine's frame: the scheduler must
    // outlive its run.
    fw.add_scheduler([&fw, router, options]() -> boost::asio::awaitable<void> {
        // Runs beside the server and raises the rebind signal after a system sleep, which makes
        // `run` probe its listeners.
        boost::asio::co_spawn(fw.io(), watch_resume(), boost::asio::detached);
        WebServer server(fw.io(), router, options);
        // A bind failure propagates: the framework logs the scheduler's error.
        spdlog::info("[web] {}", co_await server.run());
    });
}

}  // namespace

VELMORA_PLUGIN("WebServerPlugin", build);

}  // namespace velmora::http
