// The request gate takes the signed-in token from the account-service client.
#pragma once

namespace velmora {

// Points the gate at BaseApiService::api_token (done at framework start).
void install_account_token_source();

}  // namespace velmora
