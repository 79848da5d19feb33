// The records carried in the "data" of inbound socket messages, by message
// type, and the file-listing records the file manager writes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

// Terminal and view size: every member required.
struct WindowSize {
    std::uint16_t dpi = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;
    bool operator==(const WindowSize&) const = default;
};
// No camel_case option here, so the keys stay "pixel_width" and "pixel_height", even where the
// size sits inside a record whose own keys are camel case.
VELMORA_JSON(WindowSize, (dpi, cols, rows, pixel_width, pixel_height))

// Type 0: open a local shell (or attach to an interactive process).
struct ShellOpen {
    std::string shell_id;
    WindowSize size;
    std::optional<std::string> cwd;
    std::optional<std::string> attach_process_id;
};
VELMORA_JSON(ShellOpen, (shell_id, size, cwd, attach_process_id))
VELMORA_JSON_OPTIONS(ShellOpen, o) { o.camel_case(); }

// Type 4: the screen as the interface renders it.
struct ShellSnapshotReport {
    std::string text;
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_col = 0;
};
VELMORA_JSON(ShellSnapshotReport, (text, cursor_row, cursor_col))
VELMORA_JSON_OPTIONS(ShellSnapshotReport, o) { o.camel_case(); }

// Types 20, 10 and 80: open a remote terminal or desktop of a device.
struct SshOpen {
    WindowSize size;
    std::string device_id;
};
// The options apply to this record's own keys: device_id travels as "deviceId", while the members
// of size keep their underscores.
VELMORA_JSON(SshOpen, (size, device_id))
VELMORA_JSON_OPTIONS(SshOpen, o) { o.camel_case(); }
struct TelnetOpen {
    WindowSize size;
    std::string device_id;
};
VELMORA_JSON(TelnetOpen, (size, device_id))
VELMORA_JSON_OPTIONS(TelnetOpen, o) { o.camel_case(); }
struct RdpOpen {
    WindowSize size;
    std::string device_id;
};
VELMORA_JSON(RdpOpen, (size, device_id))
VELMORA_JSON_OPTIONS(RdpOpen, o) { o.camel_case(); }

// Type 90: open a serial line.
struct SerialOpen {
    std::string port_name;
    WindowSize size;
};
VELMORA_JSON(SerialOpen, (port_name, size))
VELMORA_JSON_OPTIONS(SerialOpen, o) { o.camel_case(); }

// Types 30 and 85: the answer to a prompt; "request_id" keeps its underscore.
struct SshAuthAnswerData {
    std::int16_t code = 0;
    std::string request_id;
};
VELMORA_JSON(SshAuthAnswerData, (code, request_id))

// Type 87: the focus rectangle.
struct RdpFocus {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    bool operator==(const RdpFocus&) const = default;
};
VELMORA_JSON(RdpFocus, (left, top, right, bottom))

// Type 82: one keyboard or mouse input, tagged by "kind".
struct RdpScancode {
    // The extended flag travels beside the code and is not folded into its bits, so both are
    // needed to tell the key.
    std::uint16_t code = 0;
    bool extended = false;
    bool pressed = false;
    bool operator==(const RdpScancode&) const = default;
};
// "kind" is not a member of the input records: json_read for RdpInput looks at it first and then
// hands the whole object to the record's codec.
VELMORA_JSON(RdpScancode, (code, extended, pressed))
struct RdpUnicode {
    // Sixteen bits hold one UTF-16 unit at most. U+1F600 does not fit one record; in UTF-16 it is
    // the pair D83D DE00.
    std::uint16_t code = 0;
    bool pressed = false;
    bool operator==(const RdpUnicode&) const = default;
};
VELMORA_JSON(RdpUnicode, (code, pressed))
struct RdpMouse {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t button = 0;
    bool pressed = false;
    bool operator==(const RdpMouse&) const = default;
};
VELMORA_JSON(RdpMouse, (x, y, button, pressed))
struct RdpMove {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const RdpMove&) const = default;
};
VELMORA_JSON(RdpMove, (x, y))
struct RdpMoveRelative {
    // Both members are signed, unlike those of RdpMove, so -3 can be carried here and not there.
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const RdpMoveRelative&) const = default;
};
VELMORA_JSON(RdpMoveRelative, (x, y))
struct RdpWheel {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    // Signed, so one record covers both directions of the axis that horizontal picks.
    std::int16_t delta = 0;
    bool horizontal = false;
    bool operator==(const RdpWheel&) const = default;
};
VELMORA_JSON(RdpWheel, (x, y, delta, horizontal))
struct RdpSync {
    // The four flags carry the state of all the lock keys at once, not a change of one. This is
    // the one input record with keys of two words, hence its camel_case option: "scrollLock".
    bool scroll_lock = false;
    bool num_lock = false;
    bool caps_lock = false;
    bool kana_lock = false;
    bool operator==(const RdpSync&) const = default;
};
VELMORA_JSON(RdpSync, (scroll_lock, num_lock, caps_lock, kana_lock))
VELMORA_JSON_OPTIONS(RdpSync, o) { o.camel_case(); }

// Has no VELMORA_JSON line because its form depends on "kind"; the hand-written json_read below
// fills it. A default-made value holds an RdpScancode with zero members, not an empty state.
struct RdpInput {
    // The order is part of the decoding: the tables in the .cpp file pair names and readers with
    // these positions. An alternative inserted in the middle shifts the ones after it, so change
    // all three together.
    std::variant<RdpScancode, RdpUnicode, RdpMouse, RdpMove, RdpMoveRelative, RdpWheel, RdpSync> input;
    bool operator==(const RdpInput&) const = default;
};
namespace json {
// Only reading is declared, as this record comes in and is not written back.
void json_read(Reader& r, RdpInput& v);
}  // namespace json

// ---- file manager ----

enum class FileKind : std::uint8_t { File, Other, Symlink, Directory, Parent };
// With as_string the kind travels as a lower-case name, "directory" for Directory, so the
// enumerators' order does not reach the wire. A new kind has to be added to this list as well as
// to the enum.
VELMORA_JSON_ENUM(FileKind, File, Other, Symlink, Directory, Parent)
VELMORA_JSON_ENUM_OPTIONS(FileKind, o) { o.as_string(json::NameStyle::Lower); }

// protocol is listed in the defaults and may be left out of a message; a default-made record has
// 3, which means SFTP.
struct SftpOpen {
    std::string device_id;
    std::int16_t protocol = 3;  // 7 opens FTP, anything else SFTP over SSH
};
VELMORA_JSON(SftpOpen, (device_id, protocol))
VELMORA_JSON_OPTIONS(SftpOpen, o) { o.camel_case().defaults({"protocol"}); }

// For requests that need no more than the client. Here client_transfer_id may be absent, which
// leaves it empty, while the file requests below do not list it in any defaults and so require it.
struct SftpClientRef {
    std::string client_transfer_id;
};
VELMORA_JSON(SftpClientRef, (client_transfer_id))
VELMORA_JSON_OPTIONS(SftpClientRef, o) { o.camel_case().defaults({"client_transfer_id"}); }

struct SftpPathData {
    std::string path;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpPathData, (path, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpPathData, o) { o.camel_case(); }

// The sender states the kind along with the path, so it is a claim about the entry and may be out
// of date by the time the request is handled.
struct SftpStatData {
    std::string path;
    FileKind kind = FileKind::File;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpStatData, (path, kind, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpStatData, o) { o.camel_case(); }

struct SftpFileOpen {
    std::string path;
    bool open_with = false;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpFileOpen, (path, open_with, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpFileOpen, o) { o.camel_case(); }

struct SftpChmodData {
    std::string path;
    std::vector<std::string> names;
    // One mode for the whole list of names. JSON has no octal numbers, so permissions 0644 travel
    // as 420 and 0755 as 493.
    std::uint32_t mode = 0;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpChmodData, (path, names, mode, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpChmodData, o) { o.camel_case(); }

struct SftpCreateData {
    std::string path;
    std::string name;
    FileKind kind = FileKind::File;
    std::string client_transfer_id;
    // Optional, so that a create without a target stays distinct from one with an empty target.
    std::optional<std::string> link_target;
};
VELMORA_JSON(SftpCreateData, (path, name, kind, client_transfer_id, link_target))
VELMORA_JSON_OPTIONS(SftpCreateData, o) { o.camel_case(); }

struct SftpDeleteData {
    std::string path;
    // Names are kept apart from the one path they share. An empty list decodes like any other, so
    // the handler has to cope with it.
    std::vector<std::string> names;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpDeleteData, (path, names, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpDeleteData, o) { o.camel_case(); }

struct SftpRenameData {
    std::string path;
    // The new name stands before the old one. Both are strings, so a positional initializer with
    // the two swapped still compiles and would rename the wrong way.
    std::string to_name;
    std::string from_name;
    std::string client_transfer_id;
};
VELMORA_JSON(SftpRenameData, (path, to_name, from_name, client_transfer_id))
VELMORA_JSON_OPTIONS(SftpRenameData, o) { o.camel_case(); }

// Carries two ends, each with a path and a client id of its own. Five of the members are strings,
// so fill them by name: a source and target mixed up would compile.
struct SftpTransferData {
    std::vector<std::string> names;
    std::string source_path;
    std::string target_path;
    std::string side_session_id;
    std::string source_client_transfer_id;
    std::string target_client_transfer_id;
};
VELMORA_JSON(SftpTransferData, (names, source_path, target_path, side_session_id, source_client_transfer_id,
                                target_client_transfer_id))
VELMORA_JSON_OPTIONS(SftpTransferData, o) { o.camel_case(); }

// The source half of SftpTransferData under the same keys; it names no target.
struct SftpExportData {
    std::vector<std::string> names;
    std::string source_path;
    std::string source_client_transfer_id;
};
VELMORA_JSON(SftpExportData, (names, source_path, source_client_transfer_id))
VELMORA_JSON_OPTIONS(SftpExportData, o) { o.camel_case(); }

struct SftpTransferAnswerData {
    // Travels as "requestId" here, whereas SshAuthAnswerData keeps "request_id": the two answers
    // are not interchangeable on the wire.
    std::string request_id;
    std::int16_t code = 0;
};
VELMORA_JSON(SftpTransferAnswerData, (request_id, code))
VELMORA_JSON_OPTIONS(SftpTransferAnswerData, o) { o.camel_case(); }

struct SftpTransferCancel {
    std::string resp_id;
};
VELMORA_JSON(SftpTransferCancel, (resp_id))
VELMORA_JSON_OPTIONS(SftpTransferCancel, o) { o.camel_case(); }

// Same shape as SftpTransferCancel but a type of its own, so a handler for one cannot be passed
// the other by mistake.
struct SftpDeleteCancel {
    std::string resp_id;
};
VELMORA_JSON(SftpDeleteCancel, (resp_id))
VELMORA_JSON_OPTIONS(SftpDeleteCancel, o) { o.camel_case(); }

// ---- assistant ----

enum class AgentAnswerCode : std::int16_t { Allow = 1, Reject = 2, AllowRemember = 3, AllowSessionPrefix = 4 };
// The numbers are the ones agent_answer_code_name switches on, so a new answer needs a case there
// too.
VELMORA_JSON_ENUM(AgentAnswerCode, Allow, Reject, AllowRemember, AllowSessionPrefix)
// The name of a tool-approval answer code ("Allow"), or nothing for another number.
const char* agent_answer_code_name(std::int16_t code);

// The chat records carry this mode as a plain int8, not as the enum. Their initial 0 is Manual,
// and a number such as 3 or -1 matches no enumerator, so check the range before casting.
enum class ConfirmMode : std::uint8_t { Manual = 0, Auto = 1, Silent = 2 };
VELMORA_JSON_ENUM(ConfirmMode, Manual, Auto, Silent)

// An image attached to a chat message: standard base64 and its media type.
struct ReqChatImage {
    // Base64 writes 3 bytes as 4 characters, so 300 bytes of image take 400 characters here.
    std::string data;
    std::string media_type;
    bool operator==(const ReqChatImage&) const = default;
};
VELMORA_JSON(ReqChatImage, (data, media_type))
VELMORA_JSON_OPTIONS(ReqChatImage, o) { o.camel_case(); }

// Type 60: a chat message that opens a round.
struct ReqChatContextPayload {
    std::string message;
    std::string ai_chat_id;
    std::string ai_provide_id;
    // May be left out of the message, which then has no images; the same holds for confirm_mode,
    // which stays 0, and thinking_level.
    std::vector<ReqChatImage> images;
    std::int8_t confirm_mode = 0;
    std::optional<std::string> thinking_level;
};
VELMORA_JSON(ReqChatContextPayload, (message, ai_chat_id, ai_provide_id, images, confirm_mode, thinking_level))
VELMORA_JSON_OPTIONS(ReqChatContextPayload, o) { o.camel_case().defaults({"images", "confirm_mode", "thinking_level"}); }

struct AgentCancelData {
    std::string req_id;
};
VELMORA_JSON(AgentCancelData, (req_id))
VELMORA_JSON_OPTIONS(AgentCancelData, o) { o.camel_case(); }

// Narrower than AgentCancelData, which has the request id alone: the run and call ids single out
// one tool call inside the request.
struct AgentToolCancelData {
    std::string req_id;
    std::string run_id;
    std::string call_id;
};
VELMORA_JSON(AgentToolCancelData, (req_id, run_id, call_id))
VELMORA_JSON_OPTIONS(AgentToolCancelData, o) { o.camel_case(); }

struct AgentSubscribeData {
    std::string ai_chat_id;
};
VELMORA_JSON(AgentSubscribeData, (ai_chat_id))
VELMORA_JSON_OPTIONS(AgentSubscribeData, o) { o.camel_case(); }

struct AgentAnswerData {
    // Kept as the raw number, so a code outside AgentAnswerCode still decodes; it shows up later
    // as a null name from agent_answer_code_name.
    std::int16_t code = 0;
    std::string call_id;
};
VELMORA_JSON(AgentAnswerData, (code, call_id))
VELMORA_JSON_OPTIONS(AgentAnswerData, o) { o.camel_case(); }

struct AgentConfirmModeData {
    std::string ai_chat_id;
    // Not listed in any defaults, unlike in the chat message: a change of mode that does not say
    // the mode fails to decode instead of falling back to 0.
    std::int8_t confirm_mode = 0;
};
VELMORA_JSON(AgentConfirmModeData, (ai_chat_id, confirm_mode))
VELMORA_JSON_OPTIONS(AgentConfirmModeData, o) { o.camel_case(); }

struct AgentQuestionAnswerItem {
    std::string question_id;
    // May be absent, so an answer given only as text decodes with an empty list. Nothing here
    // demands that either the options or the text be filled.
    std::vector<std::string> option_ids;
    std::optional<std::string> text;
    bool operator==(const AgentQuestionAnswerItem&) const = default;
};
VELMORA_JSON(AgentQuestionAnswerItem, (question_id, option_ids, text))
VELMORA_JSON_OPTIONS(AgentQuestionAnswerItem, o) { o.camel_case().defaults({"option_ids"}); }

// Brings the chat, provider and mode settings along with the answers, as a chat message does.
struct AgentQuestionAnswerData {
    std::string ai_chat_id;
    std::string ai_provide_id;
    std::string call_id;
    // Has to be sent, while answers may be left out: a skipped question needs no empty list.
    bool skipped = false;
    std::int8_t confirm_mode = 0;
    std::optional<std::string> thinking_level;
    std::vector<AgentQuestionAnswerItem> answers;
};
VELMORA_JSON(AgentQuestionAnswerData, (ai_chat_id, ai_provide_id, call_id, skipped, confirm_mode, thinking_level,
                                       answers))
VELMORA_JSON_OPTIONS(AgentQuestionAnswerData, o) { o.camel_case().defaults({"confirm_mode", "answers"}); }

// ---- file listings, written by the file manager ----

struct FileEntry {
    bool hidden = false;
    std::string name;
    std::string path;
    FileKind kind = FileKind::File;
    // Zero is a real value in these fields: uid 0 is root and size 0 an empty file. What the
    // listing does not know must therefore stay nullopt and not become 0.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::optional<std::uint32_t> permissions;
    bool operator==(const FileEntry&) const = default;
};
VELMORA_JSON(FileEntry, (hidden, name, path, kind, uid, gid, size, mtime, user, group, permissions))

struct DirStatProperties {
    // 64 bits, as the sizes of a directory tree easily add up past the 4 GiB a 32-bit count would
    // hold.
    std::uint64_t total_size = 0;
    std::uint64_t file_count = 0;
    std::uint64_t dir_count = 0;
    bool operator==(const DirStatProperties&) const = default;
};
VELMORA_JSON(DirStatProperties, (total_size, file_count, dir_count))
VELMORA_JSON_OPTIONS(DirStatProperties, o) { o.camel_case(); }

struct FileStatProperties {
    std::string path;
    FileEntry entry;
    // nullopt means that no totals are given, which differs from the three zeros of an empty
    // directory. The keys inside follow DirStatProperties and are camel case, such as "totalSize".
    std::optional<DirStatProperties> dir;
    bool operator==(const FileStatProperties&) const = default;
};
VELMORA_JSON(FileStatProperties, (path, entry, dir))

}  // namespace velmora
