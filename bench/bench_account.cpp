// A sign-in through the local API ("/account/client_login": the account
// service's login, the device registration, the stored token, the event)
// beside its anchor: the same two requests sent straight to the account-service
// stand-in with libcurl, plus one "/snippet/insert" on the same server (the
// local request and row write). Alternating rounds; per-operation median and
// range of each, and of the ratio.
// Runs the real program on port 18790: run it inside `unshare -n` (with lo up).
// usage: bench_account [rounds] [ops per round]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_program.hpp"
#include "figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One POST on the handle's kept connection; the answer's body.
std::string post(CURL* h, const std::string& url, const std::string& body, const std::string& bearer = {}) {
    return velmora::bench::curl_request(h, url, &body, bearer);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
    const int ops = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    velmora::bench::AccountProgram program("bench@example.com", "account");
    auto& peer = program.peer;
    const std::string local = velmora::bench::AccountProgram::kLocal;
    const std::string login = R"({"email":"bench@example.com","password":"pw"})";
    const std::string device =
        R"({"deviceId":"0123456789abcdef01234","deviceName":"bench","platform":"linux","version":"0.1.0"})";
    CURL* h = curl_easy_init();

    auto ours = [&] {
        for (int i = 0; i < ops; ++i) {
            auto answer = post(h, local + "/account/client_login", login);
            if (answer != R"({"code":200,"message":"OK","data":null})") {
                std::fprintf(stderr, "sign-in failed: %s\n", answer.c_str());
                std::exit(1);
            }
        }
    };
    auto anchor = [&] {
        for (int i = 0; i < ops; ++i) {
            auto answer = nlohmann::json::parse(post(h, peer.base() + "/api/userApi/clientLogin", login));
            auto token = answer["data"]["token"].get<std::string>();
            post(h, peer.base() + "/api/deviceApi/register", device, token);
            nlohmann::json row = {{"id", ""}, {"name", "bench"}, {"command", "uptime"}, {"sort", 1}, {"remark", ""},
                                  {"updated_at", 0}};
            post(h, local + "/snippet/insert", row.dump());
        }
    };
    auto per_op_us = [&](auto& fn) {
        auto t0 = Clock::now();
        fn();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / ops;
    };

    ours();  // warm-up: connections, caches, the first device registration
    anchor();
    std::vector<double> a, b, r;
    for (int i = 0; i < rounds; ++i) {
        double x = per_op_us(ours);
        double y = per_op_us(anchor);
        a.push_back(x);
        b.push_back(y);
        r.push_back(x / y);
    }
    curl_easy_cleanup(h);

    using velmora::bench::median;
    using velmora::bench::range;
    auto [alo, ahi] = range(a);
    auto [blo, bhi] = range(b);
    auto [rlo, rhi] = range(r);
    std::printf("rounds %d, %d sign-ins each\n", rounds, ops);
    std::printf("client_login via velmora      median %8.1f us  range %8.1f .. %8.1f\n", median(a), alo, ahi);
    std::printf("anchor: 2 direct + 1 insert   median %8.1f us  range %8.1f .. %8.1f\n", median(b), blo, bhi);
    std::printf("ratio                         median %8.2f     range %8.2f .. %8.2f\n", median(r), rlo, rhi);
    return 0;
}
