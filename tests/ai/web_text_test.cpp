// The pure pieces of page fetching: HTML to text, character references,
// titles, the address policy (beside Node's WHATWG URL), trusted hosts,
// charset decoding (bodies made by iconv) and line windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/tools/web/fetch_url.hpp"
#include "ai/tools/web/html_text.hpp"
#include "core/ai_tool_error.hpp"
#include "support/error_text.hpp"
#include "support/node_oracle.hpp"

namespace velmora::test {
namespace web_text_test {

using namespace velmora::html_text;
namespace fu = velmora::fetch_url;

// Checks the steps a fetched body goes through before a model reads it, each called directly with
// fixed input: charset decoding, the guess whether it is HTML, conversion to lines, and the cut to
// a numbered window. The address rules that come before a download are tested as well. Most checks
// are tables of input and exact output, so the order of the replacement steps shows in the
// results. Two sources of truth lie outside the code: Node for numeric hosts and iconv for encoded
// bytes. The Node test is skipped when Node gives no answer.
TEST(HtmlText, PagesBecomeTitledLinesWithoutMarkup) {
    struct Case {
        const char* what;
        std::string page;
        std::string text;
    };
    // A title is put on top only if the text does not already start with it, so "Hello world" gets
    // no extra "Hello" line. Most tags turn into a space, hence "c d" for the unknown bread tag,
    // while comments and dropped elements vanish without one, giving "ab" and "xyzw". In "1 < 2 <>
    // 3" the tag begins at the first bracket and ends at the next closing one, which leaves "1 3".
    // References are decoded after the tags are gone, so an escaped bracket stays as text.
    const std::vector<Case> cases = {
        {"title heads the text", "<html><head><title> Doc &amp;amp; \n Notes </title></head><body><p>One</p><p>Two</p></body></html>",
         "# Doc &amp; Notes\nOne\nTwo"},
        {"text already starting with the title", "<head><title>Hello</title></head><h1>Hello world</h1>", "Hello world"},
        {"only a title", "<head><title>Alone</title></head>", "# Alone\n"},
        {"a title outside the head", "<title>Out</title><p>text", "Out\ntext"},
        {"br forms break lines, bread does not", "a<BR/>b<br class=x>c<bread>d", "a\nb\nc d"},
        {"dropped elements in any case and across lines",
         "x<SCRIPT type=a>\nvar s = '<p>';\n</script >y<style>p{}</style>z<noscript>n</noscript><svg><g/></svg>"
         "<template>t</template><iframe>i</iframe>w",
         "xyzw"},
        {"unclosed script keeps its text", "a<script>var x = 1;", "a var x = 1;"},
        {"comments with tags go first", "a<!-- <p>hidden</p> -->b", "ab"},
        {"escaped brackets stay text", "&lt;b&gt; &amp;lt;", "<b> &lt;"},
        {"no-break spaces collapse", "a\u00a0 \u00a0b\t\tc", "a b c"},
        {"blank lines and edges go", "\n\n  <div> a </div>\n\n\n<div>  b</div>  \n", "a\nb"},
        {"a tag runs to the next closing bracket", "1 < 2 <> 3", "1 3"},
        {"empty brackets are no tag", "a<>b", "a<>b"},
        {"head goes after the title is taken", "<head><title>T</title><meta x></head><body>body</body>", "# T\nbody"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.page), c.text) << c.what;
    // A page of many unclosed elements stays linear: it would take minutes if quadratic.
    std::string big;
    // Each round adds 11 characters, 2.2 million in all, and no closing tag ever follows. A search
    // for the end of every opening would read the rest of the page 200000 times.
    for (int i = 0; i < 200000; ++i) big += "<script<p>x";
    EXPECT_FALSE(html_to_text(big).empty());
}

TEST(HtmlText, CharacterReferencesResolveInTableOrderWithAmpLast) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Amp comes last, so "&amp;lt;" stops at "&lt;" and is not decoded twice. Numeric references
    // come earlier, so "&#38;amp;" first becomes "&amp;" and then "&". Numbers that are no valid
    // character, such as the surrogate D800 or anything above 10FFFF, are removed. Unknown names
    // and an upper-case X are left as they stand. The zero character needs the length given, as a
    // plain literal would end before it.
    const std::vector<Case> cases = {
        {"&#65;&#x42;", "AB"},
        {"&#X41;", "&#X41;"},
        {"a&#xD800;b&#x110000;c&#4294967296;d", "abcd"},
        {"&#0;", std::string("\0", 1)},
        {"&NBSP;&eacute;", "&NBSP;&eacute;"},
        {"&amp;lt;", "&lt;"},
        {"&ldquo;q&rdquo;&hellip;&mdash;&middot;&copy;&#39;&apos;&quot;&nbsp;",
         "\u201cq\u201d\u2026\u2014\u00b7\u00a9''\" "},
        {"&#38;amp;", "&"},
        {"no references", "no references"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(HtmlText, PagesAreToldByTheirFirst512Characters) {
    struct Case {
        std::string text;
        bool html;
    };
    // The doctype must come first after white space, and a byte-order mark before it breaks the
    // match, while a body tag counts anywhere in the window. After 507 characters "<body" fills
    // positions 508 to 512 and still counts without its closing bracket; after 511 only the "<" is
    // inside.
    const std::vector<Case> cases = {
        {"  \n<!DOCTYPE HTML><p>x", true},
        {"<HTML lang=en>", true},
        {"plain text with <body> in it", true},
        {"a <header> tag counts as <head", true},
        {"\xEF\xBB\xBF<!doctype html>", false},
        {"\xEF\xBB\xBF<p><body>", true},
        {std::string(512, 'x') + "<body>", false},
        {std::string(511, 'x') + "<body>", false},
        {std::string(507, 'x') + "<body>", true},
        {"just text", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_html(c.text), c.html) << c.text.substr(0, 40);
    // A blank title counts as none, so no empty heading line can come from it.
    EXPECT_EQ(extract_title("<title>  </title>"), std::nullopt);
    EXPECT_EQ(extract_title("<TITLE lang=x>A\n B</Title>"), "A B");
    EXPECT_EQ(extract_title("<title>never closed"), std::nullopt);
}

TEST(FetchPolicy, AddressesAreUpgradedOrRefusedWithTheirTexts) {
    struct Case {
        std::string in;
        std::string out;  // the address, or "! " and the error
    };
    const std::vector<Case> cases = {
        {"  http://Example.COM/a?b#c  ", "https://example.com/a?b#c"},
        {"https://localhost.example.com/", "https://localhost.example.com/"},
        {"https://172.32.0.1/", "https://172.32.0.1/"},
        {"https://8.8.8.8/", "https://8.8.8.8/"},
        {"https://[2001:db8::1]/x", "https://[2001:db8::1]/x"},
        {"   ", "! url is empty"},
        {"example.com", "! invalid url: relative URL without a base"},
        {"ftp://example.com/f", "! only https urls are allowed: ftp://example.com/f"},
        {"file:///etc/passwd", "! only https urls are allowed: file:///etc/passwd"},
        {"https://LOCALHOST:8080/", "! url host is not allowed: localhost"},
        {"https://api.localhost/", "! url host is not allowed: api.localhost"},
        {"https://printer.local/", "! url host is not allowed: printer.local"},
        {"https://10.1.2.3/", "! url host is not allowed: 10.1.2.3"},
        {"https://172.31.0.1/", "! url host is not allowed: 172.31.0.1"},
        {"https://192.168.1.1/", "! url host is not allowed: 192.168.1.1"},
        {"https://127.0.0.2/", "! url host is not allowed: 127.0.0.2"},
        {"https://169.254.169.254/", "! url host is not allowed: 169.254.169.254"},
        {"https://0.0.0.0/", "! url host is not allowed: 0.0.0.0"},
        {"https://[::1]/", "! url host is not allowed: [::1]"},
        {"https://[fe80::1]/", "! url host is not allowed: [fe80::1]"},
        {"https://[::ffff:127.0.0.1]/", "! url host is not allowed: [::ffff:7f00:1]"},
        {"https://[fd00::5]/", "! url host is not allowed: [fd00::5]"},
        {"https://2130706433/", "! url host is not allowed: 127.0.0.1"},
        {"https://0x7f.1/", "! url host is not allowed: 127.0.0.1"},
        {"https://0177.0.0.1/", "! url host is not allowed: 127.0.0.1"},
        {"https://1.2.3.4.5/", "! invalid url: invalid IPv4 address"},
        {"https://256.0.0.1/", "! invalid url: invalid IPv4 address"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = fu::resolve_url(c.in).text;
        } catch (const AiToolError& e) {
            got = "! " + e.text();
        }
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(FetchPolicy, NumericHostsReadAsNodesWhatwgUrlReadsThem) {
    // The list mixes forms that parse, such as short, hex and octal ones, with forms that must
    // fail, such as 4294967296, which is one more than 32 bits hold. Plain names are included
    // because they must be left alone.
    const std::vector<std::string> hosts = {"2130706433", "0x7f000001", "0x7f.1", "127.1", "0177.0.0.1", "1.0x10.3",
                                            "4294967295", "4294967296", "1.2.3.256", "08.1.1.1", "0x", "1.2.3.4.",
                                            "example.com", "1.2.3.4.5", "09", "1e3"};
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& h : hosts) urls.push_back("https://" + h + "/");
    const auto verdict = node_oracle("url_oracle.mjs", {{"urls", urls}, {"queries", nlohmann::json::array()}});
    if (!verdict.is_object()) GTEST_SKIP() << "node gave no answer";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const auto& v = verdict["urls"][i];
        // Stays empty when the host is no numeric address; a refusal is thrown instead and
        // recorded in ok.
        std::optional<std::string> ours;
        bool ok = true;
        try {
            ours = fu::parse_ipv4_host(hosts[i]);
        } catch (const std::exception&) {
            ok = false;
        }
        EXPECT_EQ(ok, v["ok"].get<bool>()) << hosts[i];
        // Where either side refused there is no address to compare, and the line above has already
        // checked that both agree.
        if (!ok || !v["ok"].get<bool>()) continue;
        const std::string href = v["href"];
        const std::string node_host = href.substr(8, href.size() - 9);
        // For a plain name ours is empty, and Node must then have kept the name as it was.
        EXPECT_EQ(ours.value_or(hosts[i]), node_host) << hosts[i];
    }
}

TEST(FetchPolicy, TrustCoversTheHostAndItsSubdomainsOnly) {
    const std::vector<std::string> trusted = {"example.org", "docs.python.org"};
    auto trusted_of = [&](const std::string& url) { return fu::is_trusted_url(fu::resolve_url(url), trusted); };
    EXPECT_TRUE(trusted_of("https://example.org/"));
    EXPECT_TRUE(trusted_of("http://Docs.Example.ORG/x"));
    // A match needs a dot before the trusted name: badexample.org ends in example.org but is a
    // different site.
    EXPECT_FALSE(trusted_of("https://badexample.org/"));
    // Trust does not go upwards: docs.python.org is on the list, its parent is not.
    EXPECT_FALSE(trusted_of("https://python.org/"));
    // An address without a host matches nothing, whatever its text says.
    EXPECT_FALSE(fu::is_trusted_url(fu::Address{"https://x/", ""}, trusted));
}

// Bytes of `text` in `charset`, made by iconv.
std::string encoded(const std::string& text, const std::string& charset) {
    // Must be a writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/velmora-iconv-XXXXXX";
    const int fd = ::mkstemp(path);
    ::write(fd, text.data(), text.size());
    ::close(fd);
    std::string out;
    // If iconv cannot run or refuses the charset, the output stays empty; the caller has to check
    // for that.
    if (FILE* p = ::popen(("iconv -f UTF-8 -t " + charset + " " + path).c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

TEST(FetchPolicy, BodiesDecodeByMarkThenLabelWithReplacementForBadBytes) {
    const std::string chinese = "中文页面：网络设备";
    const std::string gbk = encoded(chinese, "GBK");
    // Stops here when iconv is not usable, since the comparisons below would otherwise fail for a
    // reason outside the decoder.
    ASSERT_FALSE(gbk.empty()) << "iconv made no GBK bytes";
    EXPECT_EQ(fu::decode_body(gbk, "text/html; charset=gbk"), chinese);
    // The parameter name may be capitalised and its value quoted. The bytes were made as GBK, and
    // the GB2312 label has to read them too.
    EXPECT_EQ(fu::decode_body(gbk, "text/html; Charset=\"GB2312\""), chinese);
    EXPECT_EQ(fu::decode_body("\xEF\xBB\xBF" + chinese, "text/html; charset=gbk"), chinese) << "the mark wins";
    EXPECT_EQ(fu::decode_body(encoded(chinese, "UTF-16LE"), "text/plain; charset=utf-16le"), chinese);
    // iconv writes no mark when the byte order is part of the charset name, so it is added by
    // hand. The content type names no charset, so the mark alone decides.
    EXPECT_EQ(fu::decode_body("\xFE\xFF" + encoded("ab", "UTF-16BE"), "text/plain"), "ab");
    EXPECT_EQ(fu::decode_body(encoded("café", "ISO-8859-1"), "text/plain; charset=latin1"), "café");
    // E9 opens a three-byte sequence in UTF-8 and nothing follows it, so one replacement character
    // is expected.
    EXPECT_EQ(fu::decode_body("caf\xE9", "text/plain; charset=nonsense"), "caf\uFFFD") << "unknown labels read UTF-8";
    // 81 opens a two-byte sequence in GBK, but a space cannot be its second byte. The bad byte is
    // replaced and the space survives.
    EXPECT_EQ(fu::decode_body("a\x81 b", "text/plain; charset=gbk"), "a\uFFFD b");
    EXPECT_EQ(fu::decode_body("a\x81", "text/plain; charset=gbk"), "a\uFFFD") << "a sequence cut off at the end";
}

std::string numbered(int n) {
    std::string s;
    // Each line ends in a line feed, so n lines come out; the end after the last line feed must
    // not count as one more.
    for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
    return s;
}

TEST(FetchPolicy, WindowsAreNumberedCutAndCountedToTheEnd) {
    const std::string text = numbered(450);
    // With neither offset nor limit the text comes back unchanged, without heading or line
    // numbers.
    EXPECT_EQ(fu::present(text, std::nullopt, std::nullopt), text);
    const auto first = fu::present(text, std::nullopt, 100);
    EXPECT_TRUE(first.starts_with("[web_fetch] showing lines 1-100 of 450\n1\u2192l1\n2\u2192l2\n")) << first;
    EXPECT_TRUE(first.ends_with("100\u2192l100\n\u2026 350 more lines, continue with offset=101")) << first;
    // From 401 there are 50 lines left. The window reaches the end, so no hint to continue
    // follows.
    const auto last = fu::present(text, 401, std::nullopt);
    EXPECT_TRUE(last.starts_with("[web_fetch] showing lines 401-450 of 450\n401\u2192l401\n")) << last;
    EXPECT_TRUE(last.ends_with("450\u2192l450\n")) << last;
    // Offset 0 and limit 0 both count as 1, and the carriage returns of the input do not reach the
    // output.
    EXPECT_EQ(fu::present("a\r\nb\r\nc", 0, 0), "[web_fetch] showing lines 1-1 of 3\n1\u2192a\n\u2026 2 more lines, continue with offset=2");
    // Adding this limit to the offset would wrap around in 64 bits, yet the window must still end
    // at the last line, 3.
    EXPECT_EQ(fu::present("a\nb\nc", 2, UINT64_MAX), "[web_fetch] showing lines 2-3 of 3\n2\u2192b\n3\u2192c\n");
    EXPECT_EQ(tool_error_text([&] { fu::present(text, 451, std::nullopt); }),
              "offset 451 is beyond the last line (450 lines total)");
    EXPECT_EQ(tool_error_text([&] { fu::present("", std::nullopt, 5); }), "offset 1 is beyond the last line (0 lines total)");
    EXPECT_EQ(fu::present("", std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace velmora::test
