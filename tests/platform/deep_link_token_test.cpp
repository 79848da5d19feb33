// Which texts of an opened link yield a sign-in token, and which token.
#include <gtest/gtest.h>

#include "platform/service/service_account_token.hpp"

namespace velmora {
namespace deep_link_token_test {

TEST(DeepLinkToken, URLReadingFirstThenTheRawPieces) {
    struct Case {
        const char* text;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"velmora://callback?token=abc", "abc"},
        // White space around the link, a scheme in capitals.
        {" \t velmora://callback?token=abc\u3000\n", "abc"},
        {"VELMORA://callback?token=abc", "abc"},
        {"VelMora://cb?x=1&token=abc", "abc"},
        // Decoded: escapes and "+"; the fragment is not part of the value.
        {"velmora://cb?token=a%20b+c%2B%3D", "a b c+="},
        {"velmora://cb?token=abc#frag", "abc"},
        // No query for the URL reading; the raw reading looks past the first "?" wherever it is.
        {"velmora://cb#?token=abc", "abc"},
        // Only the first "token" pair counts.
        {"velmora://cb?token=one&token=two", "one"},
        // A first "token" that is empty: the raw reading takes the later piece, undecoded.
        {"velmora://cb?token=&token=a%20b", "a%20b"},
        {"velmora://cb?token=&x=1", std::nullopt},
        {"velmora://cb?token=", std::nullopt},
        {"velmora://cb?tokens=abc", std::nullopt},
        {"velmora://cb", std::nullopt},
        // Another scheme, even with a token.
        {"https://example.com/?token=abc", std::nullopt},
        {"velmora2://cb?token=abc", std::nullopt},
        // Not a URL, but starting "velmora://": the raw reading, cut at "&" and "#".
        {"velmora://bad host?token=a%41b&x=1", "a%41b"},
        {"velmora://bad host?x=1&token=abc#frag", "abc"},
        {"velmora://bad host?x=1&token=#abc&token=z", "z"},
        {"velmora://bad host?token=", std::nullopt},
        {"velmora://bad host", std::nullopt},
        // The raw reading is case-sensitive.
        {"VELMORA://bad host?token=abc", std::nullopt},
        {"", std::nullopt},
        {"token=abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_deep_link_token(c.text), c.token);
    }
}

TEST(DeepLinkToken, LoginErrorPayloadKeepsOnlyTheRefusalCodes) {
    for (const char* code : {"401", "41011", "41012"}) EXPECT_EQ(AccountTokenService::login_error_payload(code), code);
    for (const char* other : {"", "500", "41013", " 401"}) {
        EXPECT_EQ(AccountTokenService::login_error_payload(other),
                  "Login has expired: this device may have been removed on the website");
    }
}

}  // namespace
}  // namespace velmora
