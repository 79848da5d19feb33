// The scripted model peer routes a request by its preamble: the system
// message that opens "messages", read without the rest of the body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/model_peer.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

TEST(ModelPeerPreamble, FirstSystemMessageOnly) {
    const json parts = json::array({{{"type", "text"}, {"text", "role A"}}, {{"type", "text"}, {"text", "more"}}});
    // Tools after the messages, with a nested "messages" of their own that must not count.
    const json tools = json::array(
        {{{"type", "function"},
          {"function", {{"name", "t"}, {"parameters", {{"messages", json::array({{{"role", "system"}, {"content", "x"}}})}}}}}}});
    struct Case {
        const char* name;
        json body;
        std::string preamble;
    };
    const Case cases[] = {
        {"string content", {{"messages", json::array({{{"role", "system"}, {"content", "role A"}}})}}, "role A"},
        {"parts content, then tools",
         {{"messages", json::array({{{"role", "system"}, {"content", parts}}, {{"role", "user"}, {"content", "hi"}}})},
          {"tools", tools}},
         parts.dump()},
        {"content before role", {{"messages", json::array({{{"content", "role A"}, {"role", "system"}}})}}, "role A"},
        {"first message from the user",
         {{"messages", json::array({{{"role", "user"}, {"content", "role A"}}, {{"role", "system"}, {"content", "B"}}})},
          {"tools", tools}},
         ""},
        {"no messages", {{"model", "m"}, {"tools", tools}}, ""},
        {"empty messages", {{"messages", json::array()}, {"tools", tools}}, ""},
        {"messages not a list", {{"messages", {{"role", "system"}, {"content", "role A"}}}}, ""},
        {"tools first, messages after",
         {{"a", tools}, {"messages", json::array({{{"role", "system"}, {"content", "role A"}}})}},
         "role A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelPeer::preamble_of(c.body.dump()), c.preamble) << c.name;
    }
    EXPECT_EQ(ModelPeer::preamble_of("not json"), "");
}

}  // namespace
}  // namespace velmora::test
