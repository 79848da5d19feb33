#include <gtest/gtest.h>

#include "protocol/rdp/channel/cliprdr.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace cliprdr_test {

using namespace cliprdr;
using test::bytes;
using test::concat;
using test::u32le;

Bytes utf16z(std::string_view s) {
    WriteCursor w;
    w.write_utf16_le(s);
    w.write_u16_le(0);
    return w.take();
}

Bytes long_list(std::initializer_list<std::pair<std::uint32_t, std::string_view>> entries) {
    Bytes body;
    for (auto& [id, name] : entries) body = concat(concat(body, u32le(id)), utf16z(name));
    return build_message(CB_FORMAT_LIST, 0, body);
}

Bytes caps_body(std::uint32_t flags) {
    return concat(bytes({1, 0, 0, 0, 1, 0, 12, 0, 2, 0, 0, 0}), u32le(flags));
}

ClipboardState ready_state(bool file_clip = false) {
    ClipboardState st("");
    process(st, build_message(CB_CLIP_CAPS, 0, caps_body(0x2 | (file_clip ? 0x4 : 0))));
    process(st, build_message(CB_MONITOR_READY, 0, {}));
    return st;
}

std::uint32_t requested_id(const Bytes& msg) { return msg[8] | msg[9] << 8 | msg[10] << 16 | msg[11] << 24; }

TEST(Cliprdr, FormatChoiceByPreference) {
    struct Case {
        const char* what;
        bool file_clip;
        Bytes list;
        std::optional<std::uint32_t> requested;
    };
    const Case cases[] = {
        {"DIB over HTML and text", false, long_list({{13, ""}, {0xC123, "HTML Format"}, {8, ""}}), 8},
        {"PNG over DIBV5", false, long_list({{17, ""}, {0xC200, "PNG"}}), 0xC200},
        {"HTML over text", false, long_list({{1, ""}, {13, ""}, {0xC123, "HTML Format"}}), 0xC123},
        {"unicode over text", false, long_list({{1, ""}, {13, ""}}), 13},
        {"files ignored without file clip", false, long_list({{0xC0AA, "FileGroupDescriptorW"}}), std::nullopt},
        {"files first with file clip", true, long_list({{13, ""}, {0xC0AA, "FileGroupDescriptorW"}}), 0xC0AA},
        {"empty list", false, build_message(CB_FORMAT_LIST, 0, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        auto st = ready_state(c.file_clip);
        st.remote_files.push_back({"x", {}, 1, false, true});
        auto out = process(st, c.list);
        ASSERT_FALSE(out.messages.empty()) << c.what;
        EXPECT_EQ(out.messages[0], bytes({3, 0, 1, 0, 0, 0, 0, 0})) << c.what;
        EXPECT_TRUE(st.remote_files.empty()) << c.what;
        if (c.requested) {
            ASSERT_EQ(out.messages.size(), 2u) << c.what;
            EXPECT_EQ(requested_id(out.messages[1]), *c.requested) << c.what;
        } else {
            EXPECT_EQ(out.messages.size(), 1u) << c.what;
        }
    }
}

TEST(Cliprdr, MonitorReadyAnswersCapabilitiesAndListOfEarlierContent) {
    ClipboardState st("");
    process(st, build_message(CB_CLIP_CAPS, 0, caps_body(0x6)));
    EXPECT_FALSE(set_local(st, "hi", {}, "", std::nullopt));
    auto out = process(st, build_message(CB_MONITOR_READY, 0, {}));
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0], build_message(CB_CLIP_CAPS, 0, caps_body(0x0E)));
    EXPECT_EQ(out.messages[1], concat(bytes({2, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}), {}));
    // Same paths and sizes under new names: nothing to announce.
    st.local_files = {{"/a", "a", 3, 0, false}};
    EXPECT_FALSE(set_local(st, "hi", {{"/a", "renamed", 3, 9, false}}, "", std::nullopt));
    EXPECT_TRUE(set_local(st, "hi2", {{"/a", "a", 3, 0, false}}, "", std::nullopt));

    ClipboardState plain("");
    EXPECT_EQ(process(plain, build_message(CB_MONITOR_READY, 0, {})).messages[0],
              build_message(CB_CLIP_CAPS, 0, caps_body(0)));
}

TEST(Cliprdr, DataRequestsAnswered) {
    ClipboardState st("abc");
    auto answer = [&](std::uint32_t id) { return read_data_request(st, u32le(id)).messages.at(0); };
    EXPECT_EQ(answer(CF_TEXT), bytes({5, 0, 1, 0, 4, 0, 0, 0, 0x61, 0x62, 0x63, 0}));
    EXPECT_EQ(answer(CF_UNICODETEXT), bytes({5, 0, 1, 0, 8, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));
    EXPECT_EQ(answer(CF_DIB), bytes({5, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(FORMAT_FILE_CONTENTS), bytes({5, 0, 2, 0, 0, 0, 0, 0}));

    struct HtmlCase {
        std::string html;
        const char* start_fragment;
        const char* end_fragment;
        const char* end_html;
    };
    const HtmlCase html_cases[] = {
        {"<b>x</b>", "0000000141", "0000000149", "0000000185"},
        {"<html><b>x</b></html>", "0000000105", "0000000126", "0000000126"},
    };
    for (const auto& c : html_cases) {
        st.local_html = c.html;
        Bytes msg = answer(FORMAT_HTML);
        std::string data(msg.begin() + 8, msg.end());
        EXPECT_EQ(data.substr(23, 10), "0000000105");
        EXPECT_EQ(data.substr(43, 10), c.end_html) << c.html;
        EXPECT_EQ(data.substr(69, 10), c.start_fragment) << c.html;
        EXPECT_EQ(data.substr(93, 10), c.end_fragment) << c.html;
        EXPECT_EQ(std::to_string(data.size()), std::string(c.end_html).substr(std::string(c.end_html).find_first_not_of('0')));
    }

    st.local_image = LocalImage{bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({0x89}), 2, 1};
    Bytes dib = answer(CF_DIB);
    ASSERT_EQ(dib.size(), 8u + 40 + 8);
    EXPECT_EQ(Bytes(dib.begin() + 8 + 20, dib.begin() + 8 + 24), u32le(8));
    EXPECT_EQ(Bytes(dib.begin() + 48, dib.end()), bytes({3, 2, 1, 4, 7, 6, 5, 8}));
}

// A Format Data Response arriving for a request of `kind`.
ClipboardOutcome respond(ClipboardState& st, ClipboardPending kind, const Bytes& body, std::uint16_t flags = 1) {
    st.pending = kind;
    return process(st, build_message(CB_FORMAT_DATA_RESPONSE, flags, body));
}

Bytes html_doc(std::string_view start, std::string_view end, std::string_view rest) {
    std::string s = "Version:0.9\r\nStartHTML:" + std::string(start) + "\r\nEndHTML:" + std::string(end) + "\r\n" +
                    std::string(rest);
    return Bytes(s.begin(), s.end());
}

TEST(Cliprdr, DataResponsesDecodedOrRefused) {
    ClipboardState st("");
    EXPECT_EQ(respond(st, ClipboardPending::UnicodeText, bytes({'a', 0, '\r', 0, '\n', 0, 'b', 0, 0, 0})).text,
              "a\r\nb");
    EXPECT_EQ(st.local_text, "a\r\nb");
    EXPECT_FALSE(respond(st, ClipboardPending::Text, bytes({'x', 0}), CB_RESPONSE_FAIL).text);
    EXPECT_EQ(st.pending, ClipboardPending::Idle);

    // 55 bytes of header, then the document.
    auto ok = respond(st, ClipboardPending::Html, html_doc("0000000055", "0000000059", "<b>x</b>"));
    EXPECT_EQ(ok.html, "<b>x");

    struct Bad {
        const char* what;
        ClipboardPending kind;
        Bytes body;
        RdpError error;
        std::string message;
    };
    Bytes huge_dib = concat(concat(concat(u32le(40), u32le(10000)), u32le(10000)), bytes({1, 0, 32, 0}));
    huge_dib = concat(huge_dib, Bytes(24, 0));
    huge_dib.resize(100, 0);
    Bytes bitfields = concat(concat(concat(u32le(40), u32le(1)), u32le(1)), bytes({1, 0, 32, 0}));
    bitfields = concat(concat(bitfields, u32le(3)), Bytes(20, 0));
    const Bad bad[] = {
        {"lying end", ClipboardPending::Html, html_doc("38", "9999", "<b>"), RdpError::Protocol,
         "cliprdr invalid HTML offsets: 38..9999 len=44"},
        {"end before start", ClipboardPending::Html, html_doc("40", "39", "<b>"), RdpError::Protocol,
         "cliprdr invalid HTML offsets: 40..39 len=42"},
        {"letter", ClipboardPending::Html, html_doc("3a", "39", ""), RdpError::Protocol, "cliprdr invalid HTML offset: 3a"},
        {"empty", ClipboardPending::Html, html_doc("", "39", ""), RdpError::Protocol, "cliprdr invalid HTML offset: "},
        {"overflow", ClipboardPending::Html, html_doc("99999999999999999999", "1", ""), RdpError::Encoding,
         "cliprdr HTML offset cannot be parsed: 99999999999999999999"},
        {"10000x10000 in 100 bytes", ClipboardPending::Dib, huge_dib, RdpError::Protocol,
         "cliprdr DIB pixel data too short: need 400000000 have 60"},
        {"masks missing", ClipboardPending::Dib, bitfields, RdpError::Protocol,
         "cliprdr DIB pixel offset out of bounds: off=66 len=40"},
        {"empty PNG", ClipboardPending::Png, {}, RdpError::Protocol, "cliprdr PNG data is empty"},
        {"odd unicode", ClipboardPending::UnicodeText, bytes({'a', 0, 'b'}), RdpError::Encoding,
         "cliprdr invalid unicode text length: 3"},
        {"lone surrogate", ClipboardPending::UnicodeText, bytes({0x00, 0xD8, 'a', 0}), RdpError::Encoding,
         "cliprdr invalid unicode text: \xEF\xBF\xBD" "a"},
    };
    for (const auto& b : bad) {
        auto caught = test::catch_rdp([&] { respond(st, b.kind, b.body); });
        EXPECT_TRUE(caught.thrown) << b.what;
        EXPECT_EQ(caught.kind, b.error) << b.what;
        EXPECT_EQ(caught.message, b.message) << b.what;
    }

    // Colour masks and tables move the pixel offset.
    Bytes dib124 = concat(concat(concat(u32le(124), u32le(1)), u32le(1)), bytes({1, 0, 32, 0}));
    dib124 = concat(concat(dib124, u32le(3)), Bytes(124 - 20 + 4, 0));
    auto bmp124 = *respond(st, ClipboardPending::Dib, dib124).image;
    EXPECT_EQ(Bytes(bmp124.begin() + 10, bmp124.begin() + 14), u32le(138));
    Bytes pal = concat(concat(concat(u32le(40), u32le(4)), u32le(1)), bytes({1, 0, 8, 0}));
    pal = concat(concat(pal, u32le(0)), Bytes(20 + 1024 + 4, 0));
    auto bmp = *respond(st, ClipboardPending::Dib, pal).image;
    EXPECT_EQ(Bytes(bmp.begin(), bmp.begin() + 2), bytes({'B', 'M'}));
    EXPECT_EQ(Bytes(bmp.begin() + 10, bmp.begin() + 14), u32le(14 + 40 + 1024));
}

Bytes descriptor(std::string_view name, std::uint64_t size, bool dir, bool size_known = true) {
    WriteCursor w;
    w.write_u32_le(size_known ? 0x4064 : 0x4024);
    w.write_zeros(32);
    w.write_u32_le(dir ? 0x10 : 0x20);
    w.write_zeros(24);
    w.write_u32_le(std::uint32_t(size >> 32));
    w.write_u32_le(std::uint32_t(size));
    w.write_utf16_le_padded(name, 520);
    return w.take();
}

Bytes file_list(std::initializer_list<Bytes> descs) {
    Bytes body = u32le(std::uint32_t(descs.size()));
    for (const auto& d : descs) body = concat(body, d);
    return body;
}

struct Request {
    std::uint32_t stream, index, flags, position, requested;
};
Request parse_request(const Bytes& msg) {
    ReadCursor c(msg);
    c.skip(8);
    Request r{c.read_u32_le(), c.read_u32_le(), c.read_u32_le(), c.read_u32_le(), 0};
    c.read_u32_le();
    r.requested = c.read_u32_le();
    return r;
}

TEST(Cliprdr, FileFetchAsksSizeThenRanges) {
    auto st = ready_state(true);
    auto out = respond(st, ClipboardPending::FileList,
                       file_list({descriptor("docs", 0, true), descriptor("docs\\sub\\b.txt", 0, false, false),
                                  descriptor("empty", 0, false)}));
    ASSERT_EQ(out.messages.size(), 1u);
    auto r = parse_request(out.messages[0]);
    EXPECT_EQ(r.stream, 1u);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.flags, 1u);
    EXPECT_EQ(r.requested, 8u);
    out = process(st, build_file_contents_response(1, concat(u32le(5), u32le(0))));
    r = parse_request(out.messages.at(0));
    EXPECT_EQ(r.stream, 2u);
    EXPECT_EQ(r.flags, 2u);
    EXPECT_EQ(r.requested, 5u);
    out = process(st, build_file_contents_response(2, bytes({'h', 'e'})));
    r = parse_request(out.messages.at(0));
    EXPECT_EQ(r.position, 2u);
    EXPECT_EQ(r.requested, 3u);
    EXPECT_RDP_ERROR(process(st, build_file_contents_response(3, bytes({'l', 'l', 'o', '!'}))), RdpError::Protocol,
                     "cliprdr file contents exceed declared size: 6 > 5");
    EXPECT_EQ(st.remote_files[1].data.size(), 2u);
    EXPECT_RDP_ERROR(process(st, build_file_contents_response(9, bytes({'l'}))), RdpError::Protocol,
                     "cliprdr file contents streamId mismatch: 9 != 3");
    out = process(st, build_file_contents_response(3, bytes({'l', 'l', 'o'})));
    ASSERT_TRUE(out.files);
    ASSERT_EQ(out.files->size(), 3u);
    EXPECT_EQ((*out.files)[1].name, "docs\\sub\\b.txt");
    EXPECT_EQ((*out.files)[1].data, bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(st.pending, ClipboardPending::Idle);
}

TEST(Cliprdr, FileFetchLimits) {
    auto st = ready_state(true);
    // One big file is asked for in ranges of 4 MiB.
    auto out = respond(st, ClipboardPending::FileList, file_list({descriptor("big", 10u << 20, false)}));
    EXPECT_EQ(parse_request(out.messages.at(0)).requested, 4u << 20);

    struct Bad {
        const char* what;
        Bytes body;
        std::string message;
    };
    const Bad bad[] = {
        {"2^63 bytes", file_list({descriptor("x", 1ull << 63, false)}),
         "cliprdr remote files exceed the limit: 9223372036854775808 bytes"},
        {"sum over the limit", file_list({descriptor("a", 200u << 20, false), descriptor("b", 100u << 20, false)}),
         "cliprdr remote files exceed the limit: 314572800 bytes"},
        {"empty name", file_list({descriptor("", 1, false)}), "cliprdr file descriptor name is empty"},
        {"count lies", concat(u32le(2), descriptor("a", 1, false)), "cliprdr file list length mismatch: count=2 remaining=592"},
    };
    for (const auto& b : bad) {
        auto caught = test::catch_rdp([&] { respond(st, ClipboardPending::FileList, b.body); });
        EXPECT_EQ(caught.message, b.message) << b.what;
    }
    // A size answer over the limit is refused too.
    out = respond(st, ClipboardPending::FileList, file_list({descriptor("u", 0, false, false)}));
    EXPECT_RDP_ERROR(process(st, build_file_contents_response(parse_request(out.messages[0]).stream,
                                                              concat(u32le(0), u32le(1)))),
                     RdpError::Protocol, "cliprdr remote files exceed the limit: 4294967296 bytes");
}

TEST(Cliprdr, FileContentsRequestsOfServer) {
    auto st = ready_state(true);
    st.local_files = {{"/tmp/a", "a", 10, 0, false}};
    auto req = [](std::uint32_t flags, std::uint32_t index, std::uint32_t low, std::uint32_t requested) {
        Bytes b = concat(concat(u32le(77), u32le(index)), u32le(flags));
        b = concat(concat(concat(b, u32le(low)), u32le(0)), u32le(requested));
        return build_message(CB_FILECONTENTS_REQUEST, 0, b);
    };
    auto out = process(st, req(2, 0, 4, 0xFFFFFFFF));
    ASSERT_TRUE(out.file_request);
    EXPECT_EQ(out.file_request->position, 4u);
    EXPECT_EQ(out.file_request->requested, 4u << 20);
    EXPECT_EQ(out.file_request->stream_id, 77u);
    out = process(st, req(1, 1, 0, 8));
    EXPECT_EQ(out.messages.at(0), concat(bytes({9, 0, 2, 0, 4, 0, 0, 0}), u32le(77)));
    EXPECT_RDP_ERROR(process(st, req(1, 0, 0, 4)), RdpError::Protocol,
                     "cliprdr invalid file size request: length=4 position=0:0");
    EXPECT_RDP_ERROR(process(st, req(3, 0, 0, 8)), RdpError::Protocol,
                     "cliprdr invalid file contents request flags: 0x00000003");
}

TEST(Cliprdr, MalformedMessagesRefused) {
    auto st = ready_state();
    ClipboardState shortnames("");
    const struct {
        const char* what;
        ClipboardState* st;
        Bytes msg;
        RdpError kind;
        std::string message;
    } cases[] = {
        {"name without terminator", &st, build_message(CB_FORMAT_LIST, 0, concat(u32le(13), bytes({'a', 0}))),
         RdpError::Underrun, "need 2 bytes, have 0"},
        {"dataLen past the end", &st, bytes({2, 0, 0, 0, 9, 0, 0, 0, 1}), RdpError::Underrun, "need 9 bytes, have 1"},
        {"unknown type", &st, build_message(12, 0, {}), RdpError::Unsupported, "cliprdr message 0x000c not implemented"},
        {"caps type 2", &st, build_message(CB_CLIP_CAPS, 0, bytes({1, 0, 0, 0, 2, 0, 4, 0})), RdpError::Unsupported,
         "cliprdr capability set 2 not implemented"},
        {"caps too short", &st, build_message(CB_CLIP_CAPS, 0, bytes({1, 0, 0, 0, 1, 0, 3, 0})), RdpError::Protocol,
         "cliprdr capability set too short: 3"},
        {"temp dir short", &st, build_message(CB_TEMP_DIRECTORY, 0, Bytes(10, 0)), RdpError::Underrun,
         "need 520 bytes, have 10"},
        {"bad short name", &shortnames, build_message(CB_FORMAT_LIST, 0, concat(u32le(1), concat(bytes({0, 0xDC}), Bytes(30, 0)))),
         RdpError::Encoding, "cliprdr invalid utf16 text: \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto caught = test::catch_rdp([&] { process(*c.st, c.msg); });
        EXPECT_TRUE(caught.thrown) << c.what;
        EXPECT_EQ(caught.kind, c.kind) << c.what;
        EXPECT_EQ(caught.message, c.message) << c.what;
    }
    // Bytes after dataLen are ignored.
    EXPECT_EQ(process(st, concat(build_message(CB_FORMAT_LIST_RESPONSE, 1, {}), bytes({1, 2, 3}))).messages.size(), 0u);
}

}  // namespace
}  // namespace velmora::rdp
