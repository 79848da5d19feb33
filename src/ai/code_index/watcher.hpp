// A recursive watcher of one folder over inotify: one watch per folder,
// folders made later are watched as they appear, and each event reaches the
// handler on the watcher's own thread as its kind. Dropping the watcher stops
// it and joins its thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::code_index {

enum class WatchEvent {
    Any,     // a change of no known kind
    Access,  // read, opened or closed without a write
    Create,
    Modify,
    Remove,
    Other,   // events were lost (the kernel queue overflowed); a rescan is advised
    Error,
};

class FileWatcher {
public:
    using Handler = std::function<void(WatchEvent)>;

    // Watches `dir` and every folder below it; throws `Error` when the
    // watcher cannot be made or a folder cannot be watched (the watch limit).
    FileWatcher(const std::filesystem::path& dir, Handler handler);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace velmora::code_index
