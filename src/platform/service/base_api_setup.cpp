// Sets up the account-service client before any component starts: its base
// address from the embedded configuration (VELMORA_ACCOUNT_SERVICE overrides it,
// so that tests keep the process on loopback), and the version it announces.
#include <toml++/toml.h>

#include <cstdlib>

#include "base/config/app_toml.hpp"
#include "base/system/framework.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {
namespace {

void setup_account_client(Framework& framework) {
    auto base = framework.config()["auth"]["account_service"].value<std::string>();
    if (const char* env = std::getenv("VELMORA_ACCOUNT_SERVICE"); env && *env) base = env;
    BaseApiService::api_configure(base.value_or(std::string(kAccountService)));
    BaseApiService::api_set_version(VELMORA_VERSION);
}

VELMORA_PLUGIN("account client", setup_account_client);

}  // namespace
}  // namespace velmora
