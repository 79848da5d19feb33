/*
 * Checks route matching, refusal of bad registrations and static route sets by giving each route a
 * handler that answers with its own label. Matching yields an outcome and a handler and leaves the
 * path parameters in the request, so the tests match first, then run the handler and read the
 * label from the body and the parameters from the same request. One route set is registered at
 * namespace scope, and the last test reaches it through a router built from the registered sets.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "core/error.hpp"

namespace velmora::test {
namespace router_test {

namespace asio = boost::asio;
using http::Method;
using Outcome = http::Router::Outcome;

http::Handler named(std::string name) {
    // The captured name lives in the closure, not in the coroutine frame, so the handler must
    // outlive the coroutine it starts.
    return [name](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::text(200, name); };
}

std::string call(const http::Handler& handler, http::Request& req) {
    asio::io_context io;
    auto future = asio::co_spawn(io, handler(req), asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready when it is read; an
    // exception from the handler is rethrown by get().
    io.run();
    return future.get().body;
}

void register_demo(http::RouteSet& set) {
    set.get("/select/{id}", named("select")).del("/delete/{id}", named("delete"));
}
VELMORA_ROUTES("/demo_entity", register_demo);

TEST(Router, matches_methods_paths_and_parameters) {
    http::Router router;
    router.add({Method::get, "/device/select/{id}", named("select")});
    router.add({Method::get, "/device/select_all", named("select_all")});
    router.add({Method::get, "/device/{group}/list", named("group_list")});
    router.add({Method::get, "/device/all/list", named("all_list")});
    router.add({Method::post, "/device/save", named("save")});
    router.add({Method::get, "/system/window/fullscreen", named("get_fullscreen")});
    router.add({Method::post, "/system/window/fullscreen", named("set_fullscreen")});

    struct Case {
        Method method;
        std::string path;
        Outcome outcome;
        std::string handler;
        // Expected "id" parameter; empty where the matched route has no {id}, as for
        // "/device/g1/list", whose "g1" goes to {group}.
        std::string id;
    };
    // The encoded slash in "a%20b%2Fc" must not split the segment, so id becomes "a b/c", while a
    // plain "a/b" finds no path. "/device/all/list" fits two routes, and the literal one must win
    // although it was added after {group}.
    std::vector<Case> cases = {
        {Method::get, "/device/select/abc", Outcome::found, "select", "abc"},
        {Method::get, "/device/select/a%20b%2Fc", Outcome::found, "select", "a b/c"},
        {Method::get, "/device/select_all", Outcome::found, "select_all", ""},
        {Method::get, "/device/all/list", Outcome::found, "all_list", ""},
        {Method::get, "/device/g1/list", Outcome::found, "group_list", ""},
        {Method::get, "/system/window/fullscreen", Outcome::found, "get_fullscreen", ""},
        {Method::post, "/system/window/fullscreen", Outcome::found, "set_fullscreen", ""},
        {Method::post, "/device/select_all", Outcome::no_method, "", ""},
        {Method::get, "/device/save", Outcome::no_method, "", ""},
        {Method::get, "/device/select/", Outcome::no_path, "", ""},
        {Method::get, "/device/select_all/", Outcome::no_path, "", ""},
        {Method::get, "/device/select/a/b", Outcome::no_path, "", ""},
        {Method::get, "/nothing", Outcome::no_path, "", ""},
        {Method::get, "/device/select/%zz", Outcome::bad_param, "", ""},
        {Method::get, "/device/select/%4", Outcome::bad_param, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request req;
        req.method = c.method;
        req.path = c.path;
        auto match = router.match(req);
        ASSERT_EQ(match.outcome, c.outcome);
        // Only a found route has a handler to run.
        if (c.outcome != Outcome::found) continue;
        EXPECT_EQ(call(*match.handler, req), c.handler);
        EXPECT_EQ(req.param("id"), c.id);
    }
}

TEST(Router, refuses_a_route_registered_twice) {
    http::Router router;
    router.add({Method::get, "/a/{id}", named("one")});
    EXPECT_THROW(router.add({Method::get, "/a/{id}", named("two")}), Error);
    router.add({Method::post, "/a/{id}", named("post")});  // another method is another route
    EXPECT_THROW(router.add({Method::get, "no-slash", named("bad")}), Error);
}

TEST(Router, builds_statically_registered_route_sets) {
    // The demo set's "/delete/{id}" is reached here under its "/demo_entity" prefix.
    http::Router router(http::registered_route_sets());
    http::Request req;
    req.method = Method::del;
    req.path = "/demo_entity/delete/7";
    auto match = router.match(req);
    ASSERT_EQ(match.outcome, Outcome::found);
    EXPECT_EQ(call(*match.handler, req), "delete");
    EXPECT_EQ(req.param("id"), "7");
}

}  // namespace
}  // namespace velmora::test
