// The real program beside the account-service stand-in, for the benchmarks
// that go through the account service: the stand-in with one account, the
// program on a data directory of its own with its console read away, and a
// libcurl request helper.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "program_run.hpp"
#include "support/account_peer.hpp"

namespace velmora::bench {

// One request on the handle's kept connection (POST with a body, else GET);
// the answer's body. A failed exchange ends the benchmark.
inline std::string curl_request(CURL* h, const std::string& url, const std::string* body,
                                const std::string& bearer = {}) {
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* o) {
        static_cast<std::string*>(o)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    auto rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "request to %s failed\n", url.c_str());
        std::exit(1);
    }
    return out;
}

class AccountProgram {
public:
    static constexpr const char* kLocal = "http://127.0.0.1:18790";

    // The stand-in with `email` (password "pw"), then the program, until its
    // listener answers. Ends the benchmark when either does not start.
    AccountProgram(const std::string& email, const std::string& tag) {
        if (!peer.started()) {
            std::fprintf(stderr, "the account-service stand-in did not start\n");
            std::exit(1);
        }
        peer.account(email, "pw");
        data = std::filesystem::temp_directory_path() / ("velmora-bench-" + tag + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(data);
        run = start(data, program_binary(), peer.base());
        if (!wait_ready(run.out)) {
            std::fprintf(stderr, "the program did not start\n");
            std::exit(1);
        }
        // Its console is read away: a full pipe would stop the program at its next log line.
        drain = std::thread([fd = run.out] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
        CURL* h = curl_easy_init();
        // Until the listener answers (it binds just after "system ready").
        for (int i = 0; i < 200; ++i) {
            curl_easy_setopt(h, CURLOPT_URL, (std::string(kLocal) + "/account/token").c_str());
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
            if (curl_easy_perform(h) == CURLE_OK) break;
            ::usleep(20000);
        }
        curl_easy_cleanup(h);
    }
    ~AccountProgram() {
        ::kill(run.pid, SIGTERM);
        int status = 0;
        ::waitpid(run.pid, &status, 0);
        drain.join();
        ::close(run.out);
        std::filesystem::remove_all(data);
    }
    AccountProgram(const AccountProgram&) = delete;
    AccountProgram& operator=(const AccountProgram&) = delete;

    velmora::test::AccountPeer peer;
    std::filesystem::path data;
    Run run;

private:
    std::thread drain;
};

}  // namespace velmora::bench
