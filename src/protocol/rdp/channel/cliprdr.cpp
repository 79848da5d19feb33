/*
 * Turns incoming clipboard channel messages into state changes plus an outcome that holds replies
 * to send and content to hand on, and builds the outgoing messages. process unwraps the header and
 * dispatches by type; what the steps share lives in ClipboardState. Fetching remote content is a
 * chain: a Format List makes us request one format, its kind is remembered in pending, and the
 * Format Data Response is decoded by that kind. A file list carries the chain on with one File
 * Contents Request at a time until no file needs more data. Capabilities must be read before
 * format lists, because they decide how names are encoded.
 */
#include "protocol/rdp/channel/cliprdr.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8_util.hpp"
#include "protocol/rdp/channel/utf16.hpp"

namespace velmora::rdp::cliprdr {

namespace {

// The view borrows the bytes and must not outlive them. Nothing is validated here, so callers run
// utf8_util::is_valid on the part they keep.
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The ten-digit placeholders hold the header at 105 bytes whatever the offsets turn out to be. The
// digit fields start at bytes 23, 43, 69 and 93, so a change to this text needs new positions in
// html_data.
constexpr std::string_view kHtmlHeader =
    "Version:0.9\r\nStartHTML:0000000000\r\nEndHTML:0000000000\r\nStartFragment:0000000000\r\nEndFragment:"
    "0000000000\r\n";
constexpr std::string_view kHtmlPrefix = "<html>\r\n<body>\r\n<!--StartFragment-->";
constexpr std::string_view kHtmlSuffix = "<!--EndFragment-->\r\n</body>\r\n</html>";
// 4 flags + 32 skipped + 4 attributes + 16 skipped + 8 write time + 8 size + 520 name = 592 bytes.
// file_list_data and read_file_list both depend on this sum.
constexpr std::size_t kDescriptorSize = 592;

Bytes fail_response() { return build_message(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_FAIL, {}); }

Bytes ok_response(ByteView body) { return build_message(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_OK, body); }

// Overwrites a placeholder in place: 141 becomes 0000000141, the same ten characters, so offsets
// measured earlier stay right.
void write_ten_digits(std::string& s, std::size_t at, std::uint64_t v) {
    auto digits = fmt::format("{:010}", v);
    s.replace(at, 10, digits);
}

// Appends the parts first and patches the header last, once the sizes are known. For the 8-byte
// input <b>x</b> the prefix ends at 105 + 36 = 141, the fragment at 149 and the document at 149 +
// 36 = 185.
Bytes html_data(const std::string& html) {
    std::string out(kHtmlHeader);
    if (!html.starts_with("<html>")) out += kHtmlPrefix;
    std::size_t start_fragment = out.size();
    out += html;
    std::size_t end_fragment = out.size();
    if (!html.ends_with("</html>")) out += kHtmlSuffix;
    // Offsets count bytes from the start of the header, so StartHTML equals the header length.
    // EndHTML has to be taken after the suffix was appended.
    write_ten_digits(out, 23, 105);
    write_ten_digits(out, 43, out.size());
    write_ten_digits(out, 69, start_fragment);
    write_ten_digits(out, 93, end_fragment);
    return Bytes(out.begin(), out.end());
}

// Produces a 40-byte header followed by 32-bit pixels, without the BMP file header. It reads width
// * height * 4 bytes from rgba unchecked and relies on set_local having compared that length.
Bytes dib_of(const LocalImage& img) {
    // The header's width and height are signed 32-bit fields; a larger value would read back as
    // negative, which for the height means reversed row order.
    if (img.width > 0x7FFFFFFFu) fail(RdpError::Encoding, "cliprdr image width cannot be encoded: {}", img.width);
    if (img.height > 0x7FFFFFFFu) fail(RdpError::Encoding, "cliprdr image height cannot be encoded: {}", img.height);
    std::uint64_t row = std::uint64_t(img.width) * 4;
    auto w = WriteCursor::with_capacity(40 + row * img.height);
    w.write_u32_le(40);
    w.write_u32_le(img.width);
    w.write_u32_le(img.height);
    // One plane, 32 bits per pixel and compression 0: no palette or masks follow, so the pixels
    // begin directly after the header.
    w.write_u16_le(1);
    w.write_u16_le(32);
    w.write_u32_le(0);
    w.write_u32_le(std::uint32_t(row * img.height));
    w.write_zeros(16);
    Bytes out = w.take();
    std::size_t at = out.size();
    out.resize(at + row * img.height);
    // A positive height means the bottom row is stored first. The test runs before the decrement,
    // so the unsigned y stops cleanly: height 2 visits row 1, then row 0.
    for (std::uint32_t y = img.height; y-- > 0;) {
        const std::uint8_t* src = img.rgba.data() + row * y;
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // Source pixels are R, G, B, A while the DIB wants B, G, R, A, so bytes 0 and 2 change
            // places.
            out[at++] = src[4 * x + 2];
            out[at++] = src[4 * x + 1];
            out[at++] = src[4 * x + 0];
            out[at++] = src[4 * x + 3];
        }
    }
    return out;
}

Bytes file_list_data(const std::vector<FileEntry>& files) {
    if (files.size() > 0xFFFFFFFFull) fail(RdpError::Encoding, "cliprdr too many files: {}", files.size());
    auto w = WriteCursor::with_capacity(4 + kDescriptorSize * files.size());
    w.write_u32_le(std::uint32_t(files.size()));
    for (const auto& f : files) {
        // read_file_list tests the 0x40 bit of this field to learn whether the size is valid, so a
        // peer reading it the same way needs no separate size request.
        w.write_u32_le(0x00004064);
        w.write_zeros(32);
        w.write_u32_le(f.is_directory ? 0x10 : 0x20);
        w.write_zeros(16);
        w.write_u32_le(std::uint32_t(f.last_write_time));
        w.write_u32_le(std::uint32_t(f.last_write_time >> 32));
        // The size goes out high half first, unlike the write time above, which goes low half
        // first. read_file_list expects the same order.
        w.write_u32_le(std::uint32_t(f.size >> 32));
        w.write_u32_le(std::uint32_t(f.size));
        w.write_utf16_le_padded(f.name, 520);
    }
    return w.take();
}

// Limits the bytes held for one remote file list. It runs when the list arrives and again when a
// missing size becomes known, before any data of that file is requested.
void check_remote_total(const std::vector<RemoteFile>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        if (f.is_directory) continue;
        // An unknown size counts only as the data already held, which is zero for a new list; the
        // real size is counted once the server has answered.
        std::uint64_t n = f.size_known ? std::max<std::uint64_t>(f.size, f.data.size()) : f.data.size();
        // The sum saturates at UINT64_MAX instead of wrapping, so huge declared sizes cannot add
        // up to a small total and pass the limit.
        total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
    }
    if (total > kMaxRemoteFiles) fail(RdpError::Protocol, "cliprdr remote files exceed the limit: {} bytes", total);
}

// Parses into a local vector and installs it only after the checks pass, so a bad list leaves
// remote_files as it was. The outcome comes from advance_file_fetch: the first contents request,
// or the finished list if nothing has to be fetched.
ClipboardOutcome read_file_list(ClipboardState& st, ByteView body) {
    ReadCursor c(body);
    std::uint32_t count = c.read_u32_le();
    // Requires an exact match, for example 2 files need 1184 bytes after the count. Done before
    // reserve, it also ties the allocation to the bytes really received.
    if (std::uint64_t(count) * kDescriptorSize != c.remaining())
        fail(RdpError::Protocol, "cliprdr file list length mismatch: count={} remaining={}", count, c.remaining());
    std::vector<RemoteFile> files;
    files.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        RemoteFile f;
        std::uint32_t flags = c.read_u32_le();
        c.skip(32);
        std::uint32_t attrs = c.read_u32_le();
        // Steps over 16 unused bytes and the 8-byte write time to reach the size.
        c.skip(16 + 8);
        std::uint64_t high = c.read_u32_le();
        std::uint64_t low = c.read_u32_le();
        f.name = read_utf16_fixed(c, 520);
        if (f.name.empty()) fail(RdpError::Protocol, "cliprdr file descriptor name is empty");
        f.size = (high << 32) | low;
        f.is_directory = attrs & 0x10;
        f.size_known = flags & 0x40;
        files.push_back(std::move(f));
    }
    check_remote_total(files);
    st.remote_files = std::move(files);
    st.fetch_index = 0;
    return advance_file_fetch(st);
}

Bytes file_contents_request(std::uint32_t stream_id, std::uint32_t index, std::uint32_t flags, std::uint64_t position,
                            std::uint32_t requested) {
    WriteCursor w;
    w.write_u32_le(stream_id);
    w.write_u32_le(index);
    w.write_u32_le(flags);
    w.write_u32_le(std::uint32_t(position));
    w.write_u32_le(std::uint32_t(position >> 32));
    w.write_u32_le(requested);
    return build_message(CB_FILECONTENTS_REQUEST, 0, w.bytes());
}

}  // namespace

// Wraps a body in the 8-byte header that process takes apart: type, flags and body length,
// little-endian. The length excludes the header, so an empty body gives an 8-byte message with
// length 0.
Bytes build_message(std::uint16_t msg_type, std::uint16_t msg_flags, ByteView body) {
    if (body.size() > 0xFFFFFFFFull) fail(RdpError::Encoding, "cliprdr message body too long: {}", body.size());
    auto w = WriteCursor::with_capacity(8 + body.size());
    w.write_u16_le(msg_type);
    w.write_u16_le(msg_flags);
    w.write_u32_le(std::uint32_t(body.size()));
    w.write_slice(body);
    return w.take();
}

// Writes one capability set of type 1. Its length of 12 counts its own 4-byte type and length
// fields plus 8 bytes of version and flags.
Bytes build_capabilities(bool long_format_names, bool file_clip) {
    WriteCursor w;
    w.write_u16_le(1);
    w.write_u16_le(0);
    w.write_u16_le(1);
    w.write_u16_le(12);
    w.write_u32_le(2);
    w.write_u32_le((long_format_names ? 0x2u : 0u) | (file_clip ? 0xCu : 0u));
    return build_message(CB_CLIP_CAPS, 0, w.bytes());
}

// Overwrites the two feature flags with what the server announced. process later answers Monitor
// Ready with these values, so we offer only what the server offered. With zero sets the flags stay
// unchanged.
void read_capabilities(ClipboardState& st, ByteView body) {
    ReadCursor c(body);
    std::uint16_t sets = c.read_u16_le();
    c.read_u16_le();
    for (std::uint16_t i = 0; i < sets; ++i) {
        std::uint16_t type = c.read_u16_le();
        std::uint16_t len = c.read_u16_le();
        // The length includes the 4 bytes just read; a smaller value would wrap around in the
        // subtraction below.
        if (len < 4) fail(RdpError::Protocol, "cliprdr capability set too short: {}", len);
        // Reading through a cursor of its own keeps a set longer than 12 bytes from shifting the
        // start of the next one.
        ReadCursor set = c.sub_cursor(len - 4u);
        if (type != 1) fail(RdpError::Unsupported, "cliprdr capability set {} not implemented", type);
        set.ensure(8);
        set.read_u32_le();
        std::uint32_t flags = set.read_u32_le();
        st.long_format_names = flags & 0x2;
        st.file_clip = flags & 0x4;
    }
}

// Announces what read_data_request can deliver from the same state. With no content the body is
// empty, which still replaces the previous announcement.
Bytes build_format_list(const ClipboardState& st) {
    struct Entry {
        std::uint32_t id;
        std::string_view name;
    };
    std::vector<Entry> entries;
    // Files exclude the other kinds: while files are offered, image, HTML and text are not listed.
    if (st.file_clip && !st.local_files.empty()) {
        entries = {{FORMAT_FILE_LIST, "FileGroupDescriptorW"}, {FORMAT_FILE_CONTENTS, "FileContents"}};
    } else {
        if (st.local_image) {
            entries.push_back({CF_DIB, ""});
            entries.push_back({FORMAT_PNG, "PNG"});
        }
        if (!st.local_html.empty()) entries.push_back({FORMAT_HTML, "HTML Format"});
        if (!st.local_text.empty()) {
            entries.push_back({CF_UNICODETEXT, ""});
            entries.push_back({CF_TEXT, ""});
        }
    }
    WriteCursor w;
    for (const auto& e : entries) {
        w.write_u32_le(e.id);
        // Long names have variable length and end in a zero unit; short names fill exactly 32
        // bytes. read_format_list must use the same setting, or entries would be split at the
        // wrong places.
        if (st.long_format_names) {
            w.write_utf16_le(e.name);
            w.write_u16_le(0);
        } else {
            w.write_utf16_le_padded(e.name, 32);
        }
    }
    return build_message(CB_FORMAT_LIST, 0, w.bytes());
}

// Consumes the whole n-byte field before checking it, so the cursor stands at the next field on
// success. Bad UTF-16 is an error; the lossy conversion serves only the message.
std::string read_utf16_fixed(ReadCursor& c, std::size_t n) {
    ByteView field = c.read_slice(n);
    if (n % 2) fail(RdpError::Encoding, "cliprdr invalid utf16 field length: {}", n);
    auto text = channel::utf16_to_utf8(field);
    if (!text) fail(RdpError::Encoding, "cliprdr invalid utf16 text: {}", channel::utf16_to_utf8_lossy(field));
    return *text;
}

// Parses the offered formats, acknowledges the list and requests the single format that ranks
// highest. State is touched only after all names have parsed. If no format suits us, only the
// acknowledgement is sent and pending stays Idle.
ClipboardOutcome read_format_list(ClipboardState& st, ByteView body, std::uint16_t msg_flags) {
    struct Entry {
        std::uint32_t id;
        std::string name;
    };
    std::vector<Entry> entries;
    ReadCursor c(body);
    while (c.remaining() > 0) {
        Entry e{c.read_u32_le(), {}};
        if (st.long_format_names) {
            std::size_t start = c.position();
            while (c.read_u16_le() != 0) {
            }
            // The position is already past the 2-byte terminator, so it is subtracted: PNG takes 8
            // bytes on the wire and 6 in this view.
            ByteView units = body.subspan(start, c.position() - start - 2);
            auto name = channel::utf16_to_utf8(units);
            if (!name) fail(RdpError::Encoding, "cliprdr invalid long format name: {}", channel::utf16_to_utf8_lossy(units));
            e.name = std::move(*name);
        } else if (msg_flags & CB_ASCII_NAMES) {
            ByteView field = c.read_slice(32);
            auto text = as_text(field);
            // Keeps the text before the first zero byte. Without one, find returns npos and all 32
            // bytes are the name.
            text = text.substr(0, text.find('\0'));
            if (!utf8_util::is_valid(text))
                fail(RdpError::Encoding, "cliprdr invalid ASCII format name: {}", utf8_util::to_lossy(text));
            e.name = std::string(text);
        } else {
            e.name = read_utf16_fixed(c, 32);
        }
        entries.push_back(std::move(e));
    }
    // A new list replaces the old clipboard, so an unfinished file transfer and its partial data
    // are dropped.
    st.pending = ClipboardPending::Idle;
    st.remote_files.clear();
    st.fetch_index = 0;

    ClipboardOutcome out;
    out.messages.push_back(build_message(CB_FORMAT_LIST_RESPONSE, CB_RESPONSE_OK, {}));
    auto find = [&](auto pred) -> const Entry* {
        for (const auto& e : entries)
            if (pred(e)) return &e;
        return nullptr;
    };
    struct Rule {
        bool enabled;
        std::uint32_t id;
        std::string_view name;
        ClipboardPending kind;
    };
    // Order is preference: files, then images, then HTML, then text. Listing DIB and Unicode text
    // together therefore requests only the DIB.
    const Rule rules[] = {
        {st.file_clip, 0, "FileGroupDescriptorW", ClipboardPending::FileList},
        {true, CF_DIB, {}, ClipboardPending::Dib},
        {true, 0, "PNG", ClipboardPending::Png},
        {true, CF_DIBV5, {}, ClipboardPending::DibV5},
        {true, 0, "HTML Format", ClipboardPending::Html},
        {true, CF_UNICODETEXT, {}, ClipboardPending::UnicodeText},
        {true, CF_TEXT, {}, ClipboardPending::Text},
    };
    for (const auto& r : rules) {
        if (!r.enabled) continue;
        // Rules without a name match by fixed id. Named formats match by name because their ids
        // are picked by the sender; that id is what the request must echo.
        const Entry* e = find([&](const Entry& x) { return r.name.empty() ? x.id == r.id : x.name == r.name; });
        if (!e) continue;
        st.pending = r.kind;
        WriteCursor w;
        w.write_u32_le(e->id);
        out.messages.push_back(build_message(CB_FORMAT_DATA_REQUEST, 0, w.bytes()));
        break;
    }
    return out;
}

// Validates the image, compares with the current content, and only then stores. An invalid image
// throws with the state untouched.
std::optional<Bytes> set_local(ClipboardState& st, std::string text, std::vector<FileEntry> files, std::string html,
                               std::optional<LocalImage> image) {
    if (image) {
        std::uint64_t need = std::uint64_t(image->width) * image->height * 4;
        if (image->rgba.size() != need)
            fail(RdpError::Encoding, "cliprdr local image RGBA length mismatch: {}x{} need {} have {}", image->width,
                 image->height, need, image->rgba.size());
        if (image->width == 0 || image->height == 0)
            fail(RdpError::Encoding, "cliprdr local image size is zero: {}x{}", image->width, image->height);
        if (image->png.empty()) fail(RdpError::Encoding, "cliprdr local image has no PNG data");
    }
    // Files count as equal when path and size agree in the same order; a change in write time
    // alone is not announced.
    bool same_files = files.size() == st.local_files.size() &&
                      std::equal(files.begin(), files.end(), st.local_files.begin(), [](const auto& a, const auto& b) {
                          return a.path == b.path && a.size == b.size;
                      });
    bool same_image = (!image && !st.local_image) || (image && st.local_image && image->png == st.local_image->png);
    // read_data_response stores received text and HTML in these same fields, so setting that
    // content again right after receiving it sends nothing back to the server.
    if (text == st.local_text && html == st.local_html && same_files && same_image) return std::nullopt;
    st.local_text = std::move(text);
    st.local_html = std::move(html);
    st.local_files = std::move(files);
    st.local_image = std::move(image);
    // Before Monitor Ready the content is only stored; process sends the format list when that
    // message arrives.
    if (!st.ready) return std::nullopt;
    return build_format_list(st);
}

// Expects one complete message and takes the body length from the header; bytes after the body are
// ignored. Errors are thrown, while an empty outcome means there is nothing to do.
ClipboardOutcome process(ClipboardState& st, ByteView message) {
    ReadCursor c(message);
    std::uint16_t type = c.read_u16_le();
    std::uint16_t flags = c.read_u16_le();
    std::uint32_t len = c.read_u32_le();
    ByteView body = c.read_slice(len);
    if (type < 1 || type > 11) fail(RdpError::Unsupported, "cliprdr message 0x{:04x} not implemented", type);
    ClipboardOutcome out;
    switch (type) {
    case CB_MONITOR_READY:
        st.ready = true;
        // Capabilities go first because their flags tell the server how to read the names in the
        // format list that follows.
        out.messages.push_back(build_capabilities(st.long_format_names, st.file_clip));
        out.messages.push_back(build_format_list(st));
        return out;
    case CB_FORMAT_LIST:
        return read_format_list(st, body, flags);
    case CB_FORMAT_LIST_RESPONSE:
        return out;
    case CB_FORMAT_DATA_REQUEST:
        return read_data_request(st, body);
    case CB_FORMAT_DATA_RESPONSE:
        return read_data_response(st, body, flags);
    case CB_TEMP_DIRECTORY:
        ReadCursor(body).skip(520);
        return out;
    case CB_CLIP_CAPS:
        read_capabilities(st, body);
        return out;
    case CB_FILECONTENTS_REQUEST:
        // Passes only the file count, since the request is checked here but answered later by
        // whoever receives file_request.
        return read_file_contents_request(st.local_files.size(), body);
    case CB_FILECONTENTS_RESPONSE:
        return read_file_contents_response(st, body, flags);
    default:  // lock and unlock
        ReadCursor(body).read_u32_le();
        return out;
    }
}

// Answers with exactly one Format Data Response. An id we do not know or have no content for gets
// a failure response, not an exception, so the server is not left waiting.
ClipboardOutcome read_data_request(const ClipboardState& st, ByteView body) {
    ReadCursor c(body);
    std::uint32_t id = c.read_u32_le();
    ClipboardOutcome out;
    Bytes answer;
    switch (id) {
    case FORMAT_FILE_LIST:
        answer = st.local_files.empty() ? fail_response() : ok_response(file_list_data(st.local_files));
        break;
    case FORMAT_PNG:
        answer = st.local_image ? ok_response(st.local_image->png) : fail_response();
        break;
    case FORMAT_HTML:
        answer = st.local_html.empty() ? fail_response() : ok_response(html_data(st.local_html));
        break;
    case CF_DIB:
        answer = st.local_image ? ok_response(dib_of(*st.local_image)) : fail_response();
        break;
    case CF_TEXT:
        if (st.local_text.empty()) {
            answer = fail_response();
        } else {
            // Sends the stored bytes without conversion and adds the terminating zero, which is
            // not part of local_text.
            Bytes b(st.local_text.begin(), st.local_text.end());
            b.push_back(0);
            answer = ok_response(b);
        }
        break;
    case CF_UNICODETEXT:
        if (st.local_text.empty()) {
            answer = fail_response();
        } else {
            WriteCursor w;
            w.write_utf16_le(st.local_text);
            w.write_u16_le(0);
            answer = ok_response(w.bytes());
        }
        break;
    // Also reached for FORMAT_FILE_CONTENTS: it is announced, but its data travels in File
    // Contents messages.
    default:
        answer = fail_response();
    }
    out.messages.push_back(std::move(answer));
    return out;
}

std::string decode_unicode_text(ByteView bytes) {
    if (bytes.size() % 2) fail(RdpError::Encoding, "cliprdr invalid unicode text length: {}", bytes.size());
    auto text = channel::utf16_to_utf8(bytes);
    if (!text) fail(RdpError::Encoding, "cliprdr invalid unicode text: {}", channel::utf16_to_utf8_lossy(bytes));
    return *text;
}

// Returns the number after the first occurrence of the key and a colon. The value must be plain
// digits ended by a CR or LF, so an empty value, -1 or a padding space is refused.
std::uint64_t html_header_offset(ByteView data, std::string_view key) {
    std::string_view text = as_text(data);
    std::string needle = std::string(key) + ":";
    auto at = text.find(needle);
    if (at == std::string_view::npos) fail(RdpError::Protocol, "cliprdr HTML is missing {}", key);
    std::size_t from = at + needle.size();
    auto end = text.find_first_of("\r\n", from);
    if (end == std::string_view::npos) fail(RdpError::Protocol, "cliprdr HTML {} value is not terminated", key);
    std::string_view value = text.substr(from, end - from);
    if (!utf8_util::is_valid(value))
        fail(RdpError::Encoding, "cliprdr HTML offset is not ASCII: {}", utf8_util::to_lossy(value));
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        fail(RdpError::Protocol, "cliprdr invalid HTML offset: {}", value);
    std::uint64_t v = 0;
    for (char ch : value) {
        std::uint64_t d = std::uint64_t(ch - '0');
        // Tests before multiplying. With v = 1844674407370955161 a next digit of 5 gives exactly
        // UINT64_MAX and passes, while 6 would wrap and is refused.
        if (v > (UINT64_MAX - d) / 10) fail(RdpError::Encoding, "cliprdr HTML offset cannot be parsed: {}", value);
        v = v * 10 + d;
    }
    return v;
}

// Prepends the 14-byte file header and copies the DIB unchanged. The work lies in finding where
// the pixels start and proving that they are all there.
Bytes dib_to_bmp(ByteView dib) {
    if (dib.size() < 16) fail(RdpError::Underrun, "cliprdr DIB too short: {}", dib.size());
    ReadCursor c(dib);
    std::uint32_t bi_size = c.read_u32_le();
    // The lower bound makes the fixed header reads below fit inside the data; the upper bound
    // keeps the declared header within it.
    if (bi_size < 40 || bi_size > dib.size()) fail(RdpError::Protocol, "cliprdr invalid DIB header length: {}", bi_size);
    std::int32_t width = std::int32_t(c.read_u32_le());
    std::int32_t height = std::int32_t(c.read_u32_le());
    c.read_u16_le();
    std::uint16_t bits = c.read_u16_le();
    std::uint32_t compression = c.read_u32_le();
    c.skip(12);
    std::uint32_t clr_used = c.read_u32_le();
    std::uint64_t extra = 0;
    if (compression == 3) {
        // Headers of 52 bytes or more contain the three colour masks; after a shorter one they
        // follow separately, 3 * 4 = 12 bytes.
        extra = bi_size < 52 ? 12 : 0;
    } else if (compression == 0) {
        // Palette entries take 4 bytes, and a count of zero means the full palette. 8 bits with a
        // 40-byte header gives 1024 extra bytes and a pixel offset of 14 + 40 + 1024 = 1078.
        if (bits <= 8) extra = 4ull * (clr_used ? clr_used : (1u << bits));
    } else {
        fail(RdpError::Unsupported, "cliprdr DIB compression not implemented: {}", compression);
    }
    std::uint64_t off = 14 + std::uint64_t(bi_size) + extra;
    // Also protects the subtraction for the available bytes further down from going below zero.
    if (off > 14 + dib.size())
        fail(RdpError::Protocol, "cliprdr DIB pixel offset out of bounds: off={} len={}", off, dib.size());
    // The pixel rows the header declares must be present: a viewer would read
    // them from the file.
    unsigned __int128 stride = ((unsigned __int128)(std::uint32_t(width < 0 ? -std::int64_t(width) : width)) * bits + 31) / 32 * 4;
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, giving a stride of 12. A
    // negative height marks top-down rows, so its magnitude counts. The product can exceed 64
    // bits, hence the 128-bit type.
    unsigned __int128 need = stride * std::uint64_t(height < 0 ? -std::int64_t(height) : height);
    std::uint64_t have = 14 + dib.size() - off;
    if (need > have) {
        std::uint64_t shown = need > UINT64_MAX ? UINT64_MAX : std::uint64_t(need);
        fail(RdpError::Protocol, "cliprdr DIB pixel data too short: need {} have {}", shown, have);
    }
    auto w = WriteCursor::with_capacity(14 + dib.size());
    w.write_u8('B');
    w.write_u8('M');
    w.write_u32_le(std::uint32_t(dib.size() + 14));
    w.write_u16_le(0);
    w.write_u16_le(0);
    w.write_u32_le(std::uint32_t(off));
    w.write_slice(dib);
    return w.take();
}

// Decodes the body by the kind noted when the request was sent, since the response itself does not
// name its format. Text and HTML are also stored as local content; images are only handed on.
ClipboardOutcome read_data_response(ClipboardState& st, ByteView body, std::uint16_t msg_flags) {
    ClipboardPending kind = st.pending;
    // Cleared before decoding, so a refused or malformed response does not leave a request
    // pending.
    st.pending = ClipboardPending::Idle;
    ClipboardOutcome out;
    if (kind == ClipboardPending::Idle || !(msg_flags & CB_RESPONSE_OK)) return out;
    switch (kind) {
    case ClipboardPending::UnicodeText:
        st.local_text = decode_unicode_text(body);
        out.text = st.local_text;
        break;
    case ClipboardPending::Text: {
        auto text = as_text(body);
        text = text.substr(0, text.find('\0'));
        if (!utf8_util::is_valid(text)) fail(RdpError::Encoding, "cliprdr invalid text: {}", utf8_util::to_lossy(text));
        st.local_text = std::string(text);
        out.text = st.local_text;
        break;
    }
    case ClipboardPending::Html: {
        std::string doc;
        // FF FE marks UTF-16LE. The mark is dropped and the text converted first, so the header
        // offsets are applied to the UTF-8 result.
        if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) {
            doc = decode_unicode_text(body.subspan(2));
        } else {
            if (!utf8_util::is_valid(as_text(body)))
                fail(RdpError::Encoding, "cliprdr HTML Format is not UTF-8: {}", utf8_util::to_lossy(as_text(body)));
            doc = std::string(as_text(body));
        }
        std::uint64_t start = html_header_offset(as_bytes(doc), "StartHTML");
        std::uint64_t end = html_header_offset(as_bytes(doc), "EndHTML");
        // Guarantees start <= end <= size, which the substr below needs to neither throw nor wrap.
        if (end < start || end > doc.size())
            fail(RdpError::Protocol, "cliprdr invalid HTML offsets: {}..{} len={}", start, end, doc.size());
        // Takes the whole StartHTML to EndHTML range, not just the fragment, and drops the header
        // along with anything after EndHTML.
        std::string_view part = std::string_view(doc).substr(start, end - start);
        // The document as a whole was valid, but an offset may fall in the middle of a multi-byte
        // character.
        if (!utf8_util::is_valid(part))
            fail(RdpError::Encoding, "cliprdr invalid HTML fragment: {}", utf8_util::to_lossy(part));
        st.local_html = std::string(part);
        out.html = st.local_html;
        break;
    }
    case ClipboardPending::Png:
        if (body.empty()) fail(RdpError::Protocol, "cliprdr PNG data is empty");
        out.image = Bytes(body.begin(), body.end());
        break;
    case ClipboardPending::Dib:
    case ClipboardPending::DibV5:
        out.image = dib_to_bmp(body);
        break;
    case ClipboardPending::FileList:
        return read_file_list(st, body);
    default:
        fail(RdpError::Protocol, "cliprdr received FORMAT_DATA_RESPONSE during file contents phase");
    }
    return out;
}

// Sends the next contents request, or delivers the list when none is left. It returns without
// advancing fetch_index, so the same file is looked at again after each answer until it is
// complete.
ClipboardOutcome advance_file_fetch(ClipboardState& st) {
    ClipboardOutcome out;
    for (; st.fetch_index < st.remote_files.size(); ++st.fetch_index) {
        const RemoteFile& f = st.remote_files[st.fetch_index];
        if (f.is_directory) continue;
        std::uint32_t flags = 0, requested = 0;
        std::uint64_t position = 0;
        // The size comes first, because ranges and the memory limit are computed from it. Such a
        // request uses flag 1, position 0 and length 8.
        if (!f.size_known) {
            flags = 1;
            requested = 8;
            st.pending = ClipboardPending::FileSize;
        } else if (f.size != 0 && f.size != f.data.size()) {
            flags = 2;
            // The data held so far marks the next position, so a short answer simply continues
            // from there. A 10 MiB file answered in full takes requests of 4, 4 and 2 MiB.
            position = f.data.size();
            requested = std::uint32_t(std::min<std::uint64_t>(f.size - f.data.size(), kMaxRange));
            st.pending = ClipboardPending::FileRange;
        } else {
            continue;
        }
        std::uint32_t stream_id = st.next_stream_id;
        // After 0xFFFFFFFF numbering restarts at 1, so 0 is never used as an id.
        st.next_stream_id = stream_id == 0xFFFFFFFFu ? 1 : stream_id + 1;
        st.pending_stream_id = stream_id;
        st.pending_file_index = st.fetch_index;
        out.messages.push_back(
            file_contents_request(stream_id, std::uint32_t(st.fetch_index), flags, position, requested));
        return out;
    }
    st.pending = ClipboardPending::Idle;
    out.files = std::move(st.remote_files);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    st.remote_files.clear();
    return out;
}

// Validates a server's request for one of our files and hands it on in file_request instead of
// answering it. A malformed request throws, but an index past the list gets a failure response, as
// the list may have changed meanwhile.
ClipboardOutcome read_file_contents_request(std::size_t local_files, ByteView body) {
    ReadCursor c(body);
    FileContentsRequest r;
    r.stream_id = c.read_u32_le();
    std::uint32_t index = c.read_u32_le();
    std::uint32_t flags = c.read_u32_le();
    std::uint32_t low = c.read_u32_le();
    std::uint32_t high = c.read_u32_le();
    std::uint32_t requested = c.read_u32_le();
    if (flags == 1) {
        // A size request has a single valid form: position 0 and 8 bytes, the width of the size
        // returned.
        if (low != 0 || high != 0 || requested != 8)
            fail(RdpError::Protocol, "cliprdr invalid file size request: length={} position={}:{}", requested, high, low);
        r.size_only = true;
    } else if (flags != 2) {
        fail(RdpError::Protocol, "cliprdr invalid file contents request flags: 0x{:08x}", flags & 3);
    }
    ClipboardOutcome out;
    if (index >= local_files) {
        out.messages.push_back(build_file_contents_failure(r.stream_id));
        return out;
    }
    r.index = index;
    r.position = (std::uint64_t(high) << 32) | low;
    // The runtime reads what is asked for into memory: one range at most.
    r.requested = std::min(requested, kMaxRange);
    out.file_request = r;
    return out;
}

// Accepts the answer to the one outstanding request, stores a size or a piece of data, and lets
// advance_file_fetch choose the next step. The stream id must equal the one sent, so an answer to
// another request is not mixed in.
ClipboardOutcome read_file_contents_response(ClipboardState& st, ByteView body, std::uint16_t msg_flags) {
    if (st.pending != ClipboardPending::FileSize && st.pending != ClipboardPending::FileRange)
        fail(RdpError::Protocol, "cliprdr received unrequested file contents");
    if (!(msg_flags & CB_RESPONSE_OK)) fail(RdpError::Protocol, "cliprdr file contents request failed");
    if (body.size() < 4) fail(RdpError::Underrun, "cliprdr file contents response is missing streamId: {}", body.size());
    ReadCursor c(body);
    std::uint32_t stream_id = c.read_u32_le();
    if (st.pending == ClipboardPending::FileSize) {
        if (stream_id != st.pending_stream_id)
            fail(RdpError::Protocol, "cliprdr file size streamId mismatch: {} != {}", stream_id, st.pending_stream_id);
        // 4 bytes of stream id plus the 8-byte size.
        if (body.size() != 12) fail(RdpError::Protocol, "cliprdr invalid file size payload length: {}", body.size() - 4);
        if (st.pending_file_index >= st.remote_files.size())
            fail(RdpError::Protocol, "cliprdr file size index out of range: {}", st.pending_file_index);
        RemoteFile& f = st.remote_files[st.pending_file_index];
        std::uint64_t size = c.read_u32_le();
        size |= std::uint64_t(c.read_u32_le()) << 32;
        // Keeps just the size fields for the rollback; name and data are left empty to avoid
        // copying them.
        RemoteFile before = {{}, {}, f.size, f.is_directory, f.size_known};
        f.size = size;
        f.size_known = true;
        // The check needs the new size in place. If the total is too large, the old values are
        // restored before the error goes on.
        try {
            check_remote_total(st.remote_files);
        } catch (...) {
            f.size = before.size;
            f.size_known = before.size_known;
            throw;
        }
        return advance_file_fetch(st);
    }
    if (stream_id != st.pending_stream_id)
        fail(RdpError::Protocol, "cliprdr file contents streamId mismatch: {} != {}", stream_id, st.pending_stream_id);
    // An empty piece would make no progress, and the same range would be requested again without
    // end.
    if (body.size() == 4) fail(RdpError::Protocol, "cliprdr file contents response is empty");
    if (st.pending_file_index >= st.remote_files.size())
        fail(RdpError::Protocol, "cliprdr file contents index out of range: {}", st.pending_file_index);
    RemoteFile& f = st.remote_files[st.pending_file_index];
    ByteView data = c.rest();
    // Checked before appending so that a lying server cannot grow memory past
    // the declared size.
    if (f.data.size() + data.size() > f.size)
        fail(RdpError::Protocol, "cliprdr file contents exceed declared size: {} > {}", f.data.size() + data.size(),
             f.size);
    f.data.insert(f.data.end(), data.begin(), data.end());
    return advance_file_fetch(st);
}

// Builds the reply to a file_request; the caller passes back its stream id so the server can match
// it. read_file_contents_response shows the layout: the id, then the data, or 8 bytes for a size.
Bytes build_file_contents_response(std::uint32_t stream_id, ByteView data) {
    auto w = WriteCursor::with_capacity(4 + data.size());
    w.write_u32_le(stream_id);
    w.write_slice(data);
    return build_message(CB_FILECONTENTS_RESPONSE, CB_RESPONSE_OK, w.bytes());
}

Bytes build_file_contents_failure(std::uint32_t stream_id) {
    WriteCursor w;
    w.write_u32_le(stream_id);
    return build_message(CB_FILECONTENTS_RESPONSE, CB_RESPONSE_FAIL, w.bytes());
}

}  // namespace velmora::rdp::cliprdr
