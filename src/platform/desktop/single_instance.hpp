// One running instance per data directory, through a Unix socket: a second
// launch hands its whole argument list to the running process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::single_instance {

// The socket of a data directory: "velmora.sock" in it, which every sandbox
// covers. Both sides reach it through a descriptor of its folder
// (/proc/self/fd/N/velmora.sock), which fits an address at any path length.
std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// Hands `args` to the instance listening at `socket`. True once it confirmed
// receipt; false when nobody listens there. Throws Error when a listener was
// found but the hand-over failed.
bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args);

// The running instance's side: a thread that accepts hand-overs from processes
// of the same user outside every sandbox (in the program's own user
// namespace) and calls `on_args` with each argument list; any other peer is
// answered with a refusal and logged.
class Listener {
public:
    using Callback = std::function<void(std::vector<std::string>)>;
    // Binds `socket` (removing a stale one). Throws Error when it cannot.
    Listener(std::filesystem::path socket, Callback on_args);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Closes the socket and removes its file (before the program is re-executed).
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::single_instance
