// The account-service client pointed at a fake service on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"

namespace velmora::test {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loopback traffic never goes through a proxy of the environment.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(fake.base(), std::chrono::milliseconds(1500));
        BaseApiService::api_set_token(std::nullopt);
    }
    void TearDown() override { BaseApiService::api_set_token(std::nullopt); }

    FakeAccountService fake;
};

}  // namespace velmora::test
