// The clipboard static virtual channel ("cliprdr"): capability exchange,
// format lists, format data and file contents, client side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::cliprdr {

// Message types in the header's first field. process accepts 1 to 11 and handles the two lock
// types in its default branch.
inline constexpr std::uint16_t CB_MONITOR_READY = 1;
inline constexpr std::uint16_t CB_FORMAT_LIST = 2;
inline constexpr std::uint16_t CB_FORMAT_LIST_RESPONSE = 3;
inline constexpr std::uint16_t CB_FORMAT_DATA_REQUEST = 4;
inline constexpr std::uint16_t CB_FORMAT_DATA_RESPONSE = 5;
inline constexpr std::uint16_t CB_TEMP_DIRECTORY = 6;
inline constexpr std::uint16_t CB_CLIP_CAPS = 7;
inline constexpr std::uint16_t CB_FILECONTENTS_REQUEST = 8;
inline constexpr std::uint16_t CB_FILECONTENTS_RESPONSE = 9;
inline constexpr std::uint16_t CB_LOCK_CLIPDATA = 10;
inline constexpr std::uint16_t CB_UNLOCK_CLIPDATA = 11;

// Header flags. Responses carry OK or FAIL; CB_ASCII_NAMES applies to format lists and matters
// only with short names.
inline constexpr std::uint16_t CB_RESPONSE_OK = 0x0001;
inline constexpr std::uint16_t CB_RESPONSE_FAIL = 0x0002;
inline constexpr std::uint16_t CB_ASCII_NAMES = 0x0004;

// Standard Windows clipboard ids, the same on both sides, so these formats are announced without a
// name.
inline constexpr std::uint32_t CF_TEXT = 1;
inline constexpr std::uint32_t CF_DIB = 8;
inline constexpr std::uint32_t CF_UNICODETEXT = 13;
inline constexpr std::uint32_t CF_DIBV5 = 17;
// Ids we assign to named formats. The server sends them back in data requests, but its own ids for
// the same names may differ.
inline constexpr std::uint32_t FORMAT_FILE_LIST = 0xC0DE;
inline constexpr std::uint32_t FORMAT_PNG = 0xC0DF;
inline constexpr std::uint32_t FORMAT_HTML = 0xC0E0;
inline constexpr std::uint32_t FORMAT_FILE_CONTENTS = 0xC0E1;

// One File Contents Request asks for at most this many bytes, in both
// directions.
inline constexpr std::uint32_t kMaxRange = 4u << 20;
// The contents of one remote file list are held in memory: at most this much.
inline constexpr std::uint64_t kMaxRemoteFiles = 256ull << 20;

struct FileEntry {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    // Sent as two 32-bit halves, low half first, without conversion.
    std::uint64_t last_write_time = 0;
    bool is_directory = false;
};

// set_local accepts an image only with nonzero dimensions, exactly width * height * 4 bytes of
// rgba and a nonempty png. Both encodings are kept because rgba becomes the DIB answer and png is
// sent as it is.
struct LocalImage {
    Bytes rgba;
    Bytes png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct RemoteFile {
    std::string name;
    Bytes data;
    // Meaningful only while size_known is true; data grows up to this length.
    std::uint64_t size = 0;
    bool is_directory = false;
    bool size_known = false;
};

// What the outstanding request will bring. The kinds up to FileList await a Format Data Response,
// FileSize and FileRange a File Contents Response.
enum class ClipboardPending { UnicodeText, Text, Html, Dib, DibV5, Png, FileList, FileSize, FileRange, Idle };

struct FileContentsRequest {
    std::uint64_t index = 0;
    std::uint64_t position = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t requested = 0;
    bool size_only = false;
};

// What the caller must act on after one message: send messages in order, and take over the
// optional parts that are set. An empty files vector still means a completed list.
struct ClipboardOutcome {
    std::vector<Bytes> messages;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<Bytes> image;
    std::optional<std::vector<RemoteFile>> files;
    std::optional<FileContentsRequest> file_request;
};

// Lives for the whole channel and is changed by each step. One request is outstanding at a time,
// so a single set of pending fields is enough.
struct ClipboardState {
    explicit ClipboardState(std::string text) : local_text(std::move(text)) {}

    std::string local_text;
    std::string local_html;
    std::vector<FileEntry> local_files;
    std::optional<LocalImage> local_image;
    std::vector<RemoteFile> remote_files;
    ClipboardPending pending = ClipboardPending::Idle;
    // Valid only while pending is FileSize or FileRange; both fields are set together with the
    // request.
    std::uint32_t pending_stream_id = 0;
    std::uint64_t pending_file_index = 0;
    // First file in remote_files that may still need data; earlier ones are directories or
    // complete.
    std::uint64_t fetch_index = 0;
    std::uint32_t next_stream_id = 1;
    // Set by Monitor Ready. Until then set_local stores content without announcing it.
    bool ready = false;
    // Both flags stay false until the server's capabilities say otherwise.
    bool long_format_names = false;
    bool file_clip = false;
};

// Nothing to send, or the Format List announcing the new content.
std::optional<Bytes> set_local(ClipboardState& st, std::string text, std::vector<FileEntry> files, std::string html,
                               std::optional<LocalImage> image);
ClipboardOutcome process(ClipboardState& st, ByteView message);

Bytes build_message(std::uint16_t msg_type, std::uint16_t msg_flags, ByteView body);
Bytes build_capabilities(bool long_format_names, bool file_clip);
void read_capabilities(ClipboardState& st, ByteView body);
Bytes build_format_list(const ClipboardState& st);
ClipboardOutcome read_format_list(ClipboardState& st, ByteView body, std::uint16_t msg_flags);
std::string read_utf16_fixed(ReadCursor& c, std::size_t n);

ClipboardOutcome read_data_request(const ClipboardState& st, ByteView body);
ClipboardOutcome read_data_response(ClipboardState& st, ByteView body, std::uint16_t msg_flags);
std::uint64_t html_header_offset(ByteView data, std::string_view key);
std::string decode_unicode_text(ByteView bytes);
ClipboardOutcome advance_file_fetch(ClipboardState& st);
ClipboardOutcome read_file_contents_request(std::size_t local_files, ByteView body);
ClipboardOutcome read_file_contents_response(ClipboardState& st, ByteView body, std::uint16_t msg_flags);
Bytes build_file_contents_response(std::uint32_t stream_id, ByteView data);
Bytes build_file_contents_failure(std::uint32_t stream_id);

// A CF_DIB / CF_DIBV5 body as a complete BMP file.
Bytes dib_to_bmp(ByteView dib);

}  // namespace velmora::rdp::cliprdr
