// The session's shared folder served as the redirected drive (device id 1).
// Synchronous: one request is handled to the end on the session reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/rdp/channel/rdpdr.hpp"

namespace velmora::rdp::drive {

inline constexpr std::uint32_t STATUS_SUCCESS = 0x00000000;
inline constexpr std::uint32_t STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr std::uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr std::uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr std::uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;

// One read answers at most this many bytes whatever the server asks.
inline constexpr std::uint32_t kMaxRead = 1u << 20;

struct DirectoryEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;
    std::uint32_t attributes = 0;
};

class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& o) noexcept;
    ~OpenFile();
    int fd() const { return fd_; }

private:
    int fd_;
};

struct DriveFile {
    std::filesystem::path path;
    std::vector<DirectoryEntry> entries;
    std::size_t cursor = 0;
    std::optional<OpenFile> file;
    bool is_dir = false;
    bool delete_on_close = false;
};

struct DriveReply {
    std::uint32_t status = STATUS_SUCCESS;
    Bytes body;
};

class DriveState {
public:
    explicit DriveState(std::filesystem::path root);

    std::filesystem::path root;
    // The root after symbolic links; empty when the folder cannot be resolved,
    // which refuses every path.
    std::filesystem::path canonical_root;
    std::map<std::uint32_t, DriveFile> files;
    std::uint32_t next_file_id = 1;
};

DriveReply handle(DriveState& st, const rdpdr::DeviceIoRequest& request);

// The local path of a remote path, or nothing when it is refused: a ".."
// piece, or a result outside the root once symbolic links are followed.
std::optional<std::filesystem::path> resolve_path(const DriveState& st, std::string_view remote);
// Nothing when refused.
std::optional<std::vector<DirectoryEntry>> list_entries(const DriveState& st, std::string_view query);

std::string decode_utf16(ByteView bytes);
Bytes encode_utf16(std::string_view text);
std::uint64_t filetime_of(const struct timespec& t);

// Growing one leaves the new bytes as they are: a read's data comes from the
// file straight into the message, so zero-filling it first is wasted work.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using MessageBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// The session's drive service: without a shared folder no state is made and
// every request is answered STATUS_UNSUCCESSFUL. Returns the completion to
// send; `error` holds the text of a failed operation (answered
// STATUS_UNSUCCESSFUL) for the log.
struct DriveCompletion {
    MessageBytes message;
    std::optional<std::string> error;
};
DriveCompletion serve(std::optional<DriveState>& drive, const std::optional<std::string>& folder,
                      const rdpdr::DeviceIoRequest& request);

}  // namespace velmora::rdp::drive
