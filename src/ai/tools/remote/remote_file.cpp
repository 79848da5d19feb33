#include "ai/tools/remote/remote_file.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "core/utf8_util.hpp"
#include "remote/sftp/client_transfer.hpp"

namespace asio = boost::asio;

namespace velmora::remote_file {

std::string resolve_remote_path(std::string_view path) {
    const auto trimmed = utf8_util::trim(path);
    if (trimmed.empty()) fail("path is empty");
    if (trimmed.front() != '/') fail(fmt::format("path must be absolute: {}", path));
    return std::string(trimmed);
}

std::string resolve_device_id(const std::optional<std::string>& item, const std::optional<std::string>& top,
                              std::string_view label) {
    for (const auto* id : {&item, &top}) {
        if (!*id) continue;
        const auto trimmed = utf8_util::trim(**id);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    fail(fmt::format("device_id is missing for {} (set it on the item or at top level)", label));
}

std::string utf8_error(std::string_view bytes, std::size_t at) {
    const auto step = utf8_util::decode_at(bytes, at);
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The maximal subpart ran into the end: more bytes could have made it whole.
    if (at + step.len == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, at);
}

asio::awaitable<std::string> read_text(const ClientTransfer& client, std::string path) {
    auto stat = client_call(client.stat(path, FileKind::File));
    const FileEntry entry = co_await std::move(stat);
    if (entry.kind != FileKind::File) fail(fmt::format("not a file: {}", path));
    if (!entry.size) fail(fmt::format("file size unavailable: {}", path));
    if (*entry.size > kMaxTextBytes) fail(fmt::format("file too large (max {} bytes): {}", kMaxTextBytes, path));
    auto open = client_call(client.open_read(path, 0));
    auto reader = co_await std::move(open);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(*entry.size));
    std::array<std::uint8_t, 65536> block;
    for (;;) {
        auto read = client_call(reader->read(std::span<std::uint8_t>(block)));
        const std::size_t n = co_await std::move(read);
        if (n == 0) break;
        bytes.append(reinterpret_cast<const char*>(block.data()), n);
        // A file that grew after its stat is still held to the cap.
        if (bytes.size() > kMaxTextBytes) fail(fmt::format("file too large (max {} bytes): {}", kMaxTextBytes, path));
    }
    if (const auto bad = utf8_util::first_invalid(bytes); bad != std::string::npos) {
        fail(fmt::format("file is not valid UTF-8: {} ({})", path, utf8_error(bytes, bad)));
    }
    co_return bytes;
}

asio::awaitable<std::optional<std::string>> read_existing(const ClientTransfer& client, std::string path) {
    bool found = false;
    try {
        co_await client.stat(path, FileKind::File);
        found = true;
    } catch (const std::exception&) {
    }
    if (!found) co_return std::nullopt;
    co_return co_await read_text(client, std::move(path));
}

asio::awaitable<void> write_text(const ClientTransfer& client, std::string path, std::string_view text) {
    if (text.size() > kMaxTextBytes) fail(fmt::format("content too large (max {} bytes): {}", kMaxTextBytes, path));
    auto open = client_call(client.open_write(path, std::nullopt, true, text.size(), noop_transfer_handler()));
    auto writer = co_await std::move(open);
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    while (!rest.empty()) {
        auto write = client_call(writer->write(rest));
        const std::size_t n = co_await std::move(write);
        if (n == 0) fail(fmt::format("write accepted no bytes: {}", path));
        rest = rest.subspan(n);
    }
    auto close = client_call(writer->shutdown());
    co_await std::move(close);
}

DeleteProgressCallback noop_delete_handler() {
    return std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
        [](RespSftpDeleteProgress) -> asio::awaitable<void> { co_return; });
}

}  // namespace velmora::remote_file
