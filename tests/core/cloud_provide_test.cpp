#include <gtest/gtest.h>

#include "core/cloud_provide.hpp"

namespace velmora {
namespace cloud_provide_test {

using entity::ai_provide::Model;

TEST(CloudProvide, every_entry_carries_the_current_account_token) {
    cloud_provide::update_cloud_key("ignored");  // an empty list is fine

    Model a;
    a.id = "a";
    Model b;
    b.id = "b";
    b.key = "old";
    cloud_provide::Entry held(a);
    cloud_provide::cloud_list().write()->assign({held, cloud_provide::Entry(b)});

    cloud_provide::update_cloud_key("token-1");
    // The handle a caller already holds sees the new key.
    EXPECT_EQ(held.read()->key, "token-1");
    for (const auto& e : *cloud_provide::cloud_list().read()) EXPECT_EQ(e.read()->key, "token-1");

    cloud_provide::update_cloud_key(std::nullopt);
    for (const auto& e : *cloud_provide::cloud_list().read()) EXPECT_FALSE(e.read()->key);
    EXPECT_EQ(held.read()->id, "a");

    cloud_provide::cloud_list().write()->clear();
}

}  // namespace
}  // namespace velmora
