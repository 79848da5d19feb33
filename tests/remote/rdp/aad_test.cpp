// Azure AD sign-in against local fakes: an HTTP fake serving the OpenID
// configuration and the token endpoint, and a browser played by a thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "../rdp_peers.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "remote/rdp/auth/aad.hpp"
#include "remote/rdp/auth/credssp_authenticator.hpp"
#include "support/async.hpp"
#include "support/loopback_port.hpp"
#include "support/script_peer.hpp"

namespace velmora::rdp {
namespace aad_test {

using test::catch_rdp;

// Plays Azure, the browser and the remote desktop server on loopback and drives the client's
// sign-in through them. FakeAzure answers HTTP requests on its own thread, Browser follows the
// sign-in address back to the client's redirect port, and a ScriptPeer takes the server's part.
// The early tests check helpers and callback parsing alone; the middle ones check the token and
// the signed assertion, which unb64url() and key_from_jwk() take apart again; the last ones run
// the exchange over TLS and within the full handshake. Failures are caught with catch_rdp and
// compared by kind and message.
Bytes unb64url(std::string s) {
    std::replace(s.begin(), s.end(), '-', '+');
    std::replace(s.begin(), s.end(), '_', '/');
    while (s.size() % 4) s += '=';
    Bytes out(s.size());
    int n = EVP_DecodeBlock(out.data(), (const unsigned char*)s.data(), int(s.size()));
    // EVP_DecodeBlock counts the zero bytes that stand for padding, so one byte is taken off for
    // each '='. "-_8" becomes "+/8=", decodes to 3 bytes and is cut to the 2 bytes fb ff.
    out.resize(std::size_t(n) - std::count(s.end() - 2, s.end(), '='));
    return out;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Plain HTTP/1.1 on loopback, one request per connection.
class FakeAzure {
public:
    FakeAzure() {
        fd_ = velmora::test::bind_loopback(port_);
        ::listen(fd_, 8);
        // Started in the body, once every member exists: mu_ and requests_ are declared after
        // thread_, and serve() uses both.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAzure() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // serve() uses the members, so it must have ended before they go. Shutting down the
        // listening socket makes a waiting accept fail, which ends its loop.
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // serve() reads this without the lock, so a test changes it before the sign-in starts.
    std::string token_body = R"({"access_token":"tok-123"})";
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            // A request may arrive in several reads. It is whole once the buffer holds the head,
            // the 4 bytes that end it and Content-Length bytes of body: a head of 100 and a length
            // of 50 need 154.
            for (;;) {
                auto head_end = req.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    std::size_t len = 0;
                    auto cl = req.find("Content-Length: ");
                    if (cl != std::string::npos) len = std::stoul(req.substr(cl + 16));
                    if (req.size() >= head_end + 4 + len) break;
                }
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, std::size_t(n));
            }
            {
                // Recorded before the answer is sent, so a client that has its answer can rely on
                // requests() showing the request.
                std::lock_guard lk(mu_);
                requests_.push_back(req);
            }
            std::string body;
            // The discovery answer points both endpoints back at this server. Other requests are
            // told apart by their text: a nonce challenge gets the nonce, and the rest, the code
            // exchange included, get token_body.
            if (req.rfind("GET ", 0) == 0)
                body = R"({"authorization_endpoint":")" + base() + R"(/authorize","token_endpoint":")" + base() +
                       R"(/token"})";
            else if (req.find("grant_type=srv_challenge") != std::string::npos)
                body = R"({"Nonce":"aad-nonce-1"})";
            else
                body = token_body;
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, resp.data(), resp.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// Returns the value still percent-encoded, or an empty string when the name is missing. Searching
// with the separator in front matches whole names only. In "?a=1&state=S1" the match is at 4, and
// adding 5 + 2 gives 11, where S1 starts.
std::string query_value(const std::string& url, const std::string& name) {
    auto p = url.find("&" + name + "=");
    if (p == std::string::npos) p = url.find("?" + name + "=");
    if (p == std::string::npos) return "";
    p += name.size() + 2;
    return url.substr(p, url.find('&', p) - p);
}

// The browser: follows the sign-in address to the redirect with `query`
// ("{state}" is replaced by the state the client generated).
struct Browser {
    std::string query = "code=the-code&state={state}";
    std::string opened;
    std::string page;
    std::thread th;
    ~Browser() {
        if (th.joinable()) th.join();
    }
    auth::BrowserOpener opener() {
        return [this](const std::string& url) {
            opened = url;
            std::string redirect = query_value(url, "redirect_uri");  // http%3A%2F%2Flocalhost%3APORT
            // The last encoded colon stands before the port, so the digits start 3 characters
            // after it; the first one belongs to http.
            std::uint16_t port = std::uint16_t(std::stoi(redirect.substr(redirect.rfind("%3A") + 3)));
            std::string q = query;
            auto at = q.find("{state}");
            if (at != std::string::npos) q.replace(at, 7, query_value(url, "state"));
            // On its own thread, so that the opener returns at once and the client can go on to
            // answer this request. port and q are copied because the call that owns them ends
            // first.
            th = std::thread([this, port, q] {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, (sockaddr*)&a, sizeof a) == 0) {
                    std::string req = "GET /" + (q.empty() ? std::string() : "?" + q) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
                    (void)!::write(fd, req.data(), req.size());
                    char buf[512];
                    ssize_t n;
                    while ((n = ::read(fd, buf, sizeof buf)) > 0) page.append(buf, std::size_t(n));
                }
                ::close(fd);
            });
        };
    }
};

auth::AadSettings settings(const FakeAzure& fake) {
    auth::AadSettings s;
    s.client_id = "client-1";
    s.host = "desk01.corp.example";
    s.authority_url = fake.base();
    return s;
}

TEST(Aad, helpers) {
    EXPECT_EQ(auth::short_hostname("desk01.corp.example"), "desk01");
    EXPECT_EQ(auth::short_hostname("10.0.0.5"), "10");
    EXPECT_EQ(auth::short_hostname("plain"), "plain");
    EXPECT_EQ(auth::percent_encode("http://localhost:80/a b~"), "http%3A%2F%2Flocalhost%3A80%2Fa%20b~");
    // The bits of fb ff fall into the groups 62, 63 and 60, which the URL alphabet writes as -, _
    // and 8, with no padding added.
    EXPECT_EQ(auth::base64url(test::bytes({0xfb, 0xff})), "-_8");
    std::string kid = auth::build_kid("AQAB", "xyz");
    auto j = nlohmann::json::parse(text(unb64url(kid)));
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j["kid"].get<std::string>().size(), 43u);
}

TEST(Aad, callback_requests) {
    const std::string state = "S1";
    EXPECT_EQ(auth::parse_callback("GET /?code=abc&state=S1 HTTP/1.1\r\n\r\n", state), "abc");
    struct Case {
        const char* request;
        const char* error;
    };
    // The favicon case carries neither state nor code and reports the state, so the state is
    // checked before the code. A + in the description is read as a blank, and a parameter without
    // = is tolerated.
    for (Case c : {Case{"GET /?code=abc&state=S2 HTTP/1.1", "Azure callback state mismatch"},
                   Case{"GET /?error=access_denied&error_description=User+cancelled&state=S1 HTTP/1.1",
                        "Azure sign-in was rejected: User cancelled"},
                   Case{"GET /favicon.ico HTTP/1.1", "Azure callback state mismatch"},
                   Case{"GET /?state=S1&junk HTTP/1.1", "Azure callback is missing the authorization code"}}) {
        auto e = catch_rdp([&] { auth::parse_callback(c.request, state); });
        EXPECT_EQ(e.kind, RdpError::Authentication);
        EXPECT_EQ(e.message, c.error) << c.request;
    }
}

// Builds a public key from the big-endian numbers of a JWK, where "AQAB" is 01 00 01, or 65537.
// The caller frees the result, which stays null if the import fails.
EVP_PKEY* key_from_jwk(const std::string& n, const std::string& e) {
    Bytes nb = unb64url(n), eb = unb64url(e);
    BIGNUM* bn = BN_bin2bn(nb.data(), int(nb.size()), nullptr);
    BIGNUM* be = BN_bin2bn(eb.data(), int(eb.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

TEST(Aad, sign_in_and_assertion) {
    FakeAzure fake;
    Browser browser;
    auto id = velmora::test::run_async(auth::acquire_identity(settings(fake), browser.opener()));
    EXPECT_EQ(id.access_token, "tok-123");
    EXPECT_EQ(id.aad_nonce, "aad-nonce-1");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].rfind("GET /common/v2.0/.well-known/openid-configuration ", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[1].find("grant_type=authorization_code&client_id=client-1&code=the-code"), std::string::npos);
    EXPECT_NE(reqs[1].find("token_type=pop&req_cnf="), std::string::npos);
    EXPECT_EQ(query_value(browser.opened, "scope"),
              "ms-device-service%3A%2F%2Ftermsrv.wvd.microsoft.com%2Fname%2Fdesk01%2Fuser_impersonation");
    EXPECT_EQ(query_value(browser.opened, "code_challenge_method"), "S256");
    // The browser thread may still be reading when the identity is ready, so page is complete only
    // after the join. The 152 bytes are the whole response, status line and headers included.
    browser.th.join();
    EXPECT_EQ(browser.page.size(), 152u);

    // Pasted into JSON text without escaping, this nonce would close its string and add an admin
    // member. It must come back as one unchanged value instead.
    std::string hostile = "n\",\"admin\":\"1";
    std::string a = auth::build_assertion(id, hostile);
    // If there is no dot at all, d1 + 1 wraps to 0 and the second search fails as well, so the one
    // assertion on d2 covers both.
    auto d1 = a.find('.'), d2 = a.find('.', d1 + 1);
    ASSERT_NE(d2, std::string::npos);
    EXPECT_EQ(a.find('.', d2 + 1), std::string::npos);
    auto header = nlohmann::json::parse(text(unb64url(a.substr(0, d1))));
    EXPECT_EQ(header.dump(), nlohmann::json({{"alg", "RS256"}, {"kid", id.kid}}).dump());
    auto payload = nlohmann::json::parse(text(unb64url(a.substr(d1 + 1, d2 - d1 - 1))));
    EXPECT_EQ(payload["nonce"], hostile);
    EXPECT_FALSE(payload.contains("admin"));
    EXPECT_EQ(payload["at"], "tok-123");
    EXPECT_EQ(payload["u"], "ms-device-service://termsrv.wvd.microsoft.com/name/desk01");
    EXPECT_EQ(nlohmann::json::parse(payload["client_claims"].get<std::string>())["aad_nonce"], "aad-nonce-1");

    // Uses the key the assertion itself carries, so the signature must come from the private half
    // of the key announced in cnf.
    EVP_PKEY* key = key_from_jwk(payload["cnf"]["jwk"]["n"], payload["cnf"]["jwk"]["e"]);
    ASSERT_NE(key, nullptr);
    Bytes sig = unb64url(a.substr(d2 + 1));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // The signature covers the encoded header and payload with the dot between them, not the
    // decoded JSON.
    std::string input = a.substr(0, d2);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), (const unsigned char*)input.data(), input.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

TEST(Aad, sign_in_failures) {
    struct Case {
        std::string query, token_body, error;
    };
    // The second case sends no state at all and still reports the rejection, so an error is looked
    // at before the state. FakeAzure answers with status 200 even here, so a refusal has to be
    // recognised from the body. An empty token_body keeps the default.
    for (const Case& c : {Case{"code=c&state=other", "", "Azure callback state mismatch"},
                          Case{"error=access_denied&error_description=User+cancelled", "",
                               "Azure sign-in was rejected: User cancelled"},
                          Case{"code=c&state={state}", R"({"error_description":"Code expired"})",
                               "Azure refused to issue a token: Code expired"},
                          Case{"code=c&state={state}", "{}", "Azure response is missing field access_token"}}) {
        FakeAzure fake;
        if (!c.token_body.empty()) fake.token_body = c.token_body;
        Browser browser;
        browser.query = c.query;
        auto e = catch_rdp([&] { velmora::test::run_async(auth::acquire_identity(settings(fake), browser.opener())); });
        EXPECT_EQ(e.kind, RdpError::Authentication);
        EXPECT_EQ(e.message, c.error);
    }
}

std::string hex_of(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// The whole exchange over TLS with a scripted server: nonce, assertion, result.
bool make_certificate(const std::string& cert, const std::string& key) {
    std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + key + " -out " +
                      cert + " >/dev/null 2>&1";
    return std::system(req.c_str()) == 0;
}

TEST(Aad, rdsaad_exchange_with_scripted_server) {
    velmora::test::TempDir dir;
    std::string cert = (dir.path() / "c.pem").string(), key = (dir.path() / "k.pem").string();
    if (!make_certificate(cert, key)) GTEST_SKIP() << "openssl req could not make the fixture certificate";
    // The peer speaks first, sending its nonce as JSON ended by a zero byte, then reads up to the
    // zero byte that ends the assertion, and only then sends the result.
    std::string head = "tls:" + cert + ":" + key + ",hex:" + hex_of(R"({"ts_nonce":"srv-n"})") + "00,read-nul,hex:";
    struct Case {
        std::string result;
        const char* error;
    };
    for (const Case& c : {Case{R"({"authentication_result":0})", nullptr},
                          Case{R"({"authentication_result":-1})",
                               "Azure AD authentication failed: authentication_result=-1"}}) {
        FakeAzure fake;
        Browser browser;
        velmora::test::ScriptPeer peer({head + hex_of(c.result) + "00,hold"});
        auto e = catch_rdp([&] {
            // The lambda object that holds the captures is a temporary of this full expression, so
            // it lives until run_async returns and the coroutine can use them to its end.
            velmora::test::run_async([&]() -> Task<void> {
                auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
                co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
                auth::AadSettings s = settings(fake);
                co_await auth::authenticate_aad(t.stream(), std::move(s), browser.opener());
            }());
        });
        if (!c.error) {
            EXPECT_FALSE(e.thrown) << e.message;
        } else {
            EXPECT_EQ(e.kind, RdpError::Authentication);
            EXPECT_EQ(e.message, c.error);
        }
    }
}

TEST(Aad, no_client_id_fails_before_any_request) {
    // The script holds no nonce to send, so the missing client id has to be noticed without one.
    velmora::test::ScriptPeer peer({"hold"});
    bool opened = false;
    auto e = catch_rdp([&] {
        velmora::test::run_async([&]() -> Task<void> {
            auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
            // Named, not temporaries in the awaited call: GCC 12 destroys those twice when it throws.
            auth::AadSettings none;
            auth::BrowserOpener open = [&](const std::string&) { opened = true; };
            co_await auth::authenticate_aad(t.stream(), std::move(none), std::move(open));
        }());
    });
    EXPECT_EQ(e.kind, RdpError::Authentication);
    EXPECT_EQ(e.message, "server selected Azure AD authentication but no client ID is configured");
    EXPECT_FALSE(opened);
}

// RDSAAD selected by the server: the connection's authenticator signs in and
// sends the assertion between steps 105 and 106; no client id stops at 105.
TEST(Aad, rdsaad_through_the_handshake) {
    velmora::test::TempDir dir;
    std::string cert = (dir.path() / "c.pem").string(), key = (dir.path() / "k.pem").string();
    if (!make_certificate(cert, key)) GTEST_SKIP() << "openssl req could not make the fixture certificate";
    const std::uint32_t requested = PROTOCOL_SSL | PROTOCOL_RDSAAD;
    // Built with the same user name and protocols as the settings below, because the script must
    // read exactly this request before it answers; a different length would upset the steps after
    // it.
    std::size_t request_size = build_connection_request(std::nullopt, std::string("alice"), requested).size();
    // The negotiation response selecting RDSAAD (0x10), then TLS.
    std::string head = "read:" + std::to_string(request_size) + ",hex:030000130ed000001234000201080010000000,tls:" +
                       cert + ":" + key;
    struct Case {
        std::optional<std::string> client_id;
        std::vector<std::uint16_t> steps;
        const char* error;
    };
    for (const Case& c :
         {Case{"client-1", {100, 101, 102, 103, 104, 105, 106, 107, 304}, nullptr},
          Case{std::nullopt,
               {100, 101, 102, 103, 104, 105},
               "server selected Azure AD authentication but no client ID is configured"}}) {
        FakeAzure fake;
        Browser browser;
        // After the result the peer hangs up: the MCS phase fails on its own step.
        velmora::test::ScriptPeer peer({head + ",hex:" + hex_of(R"({"ts_nonce":"srv-n"})") + "00,read-nul,hex:" +
                                        hex_of(R"({"authentication_result":0})") + "00,close"});
        // Only the authority address is given here. The client id comes from the session settings,
        // so leaving it out there is what makes the second case fail.
        auth::AadSettings where;
        where.authority_url = fake.base();
        auto nla = std::make_shared<auth::CredsspAuthenticator>(where, browser.opener());
        velmora::test::rdp_peers::StepRecorder rec;
        RdpSessionFactory f(rec.sink(), nullptr, nla);
        RdpSettings s;
        s.host = "127.0.0.1";
        s.port = peer.port();
        s.username = "alice";
        s.connect_timeout_seconds = 5;
        s.desktop_width = 1024;
        s.desktop_height = 768;
        s.requested_protocols = requested;
        // The fixture certificate is self-signed and names localhost, while the client connects to
        // 127.0.0.1.
        s.ignore_cert = true;
        s.aad_client_id = c.client_id;
        auto e = catch_rdp([&] { (void)velmora::test::run_async(f.handshake(s)); });
        // Both cases throw, since the peer closes even after a good sign-in. The recorded steps
        // and the error kind tell them apart: 107 followed by 304 shows that the sign-in was
        // passed.
        EXPECT_TRUE(e.thrown);
        EXPECT_EQ(rec.codes(), c.steps) << e.message;
        if (c.error) {
            EXPECT_EQ(e.kind, RdpError::Authentication);
            EXPECT_EQ(e.message, c.error);
            EXPECT_TRUE(browser.opened.empty());
        } else {
            EXPECT_NE(browser.opened.find("client_id=client-1"), std::string::npos) << browser.opened;
            EXPECT_NE(e.kind, RdpError::Authentication) << e.message;
        }
    }
}

}  // namespace
}  // namespace velmora::rdp
