// Remote files opened for editing: each open downloads the file into a
// folder of its own, hands it to the desktop and watches that folder; every
// save (debounced) is uploaded back over the same remote file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>

namespace velmora {

// The last component of a remote path, trailing "/" ignored; the whole path
// when that leaves nothing ("/" stays "/").
std::string posix_file_name(std::string_view path);

// The open edit sessions of every socket, by socket, session and edit id.
struct FileEditRegistry;
class EditSignals;
std::shared_ptr<FileEditRegistry> new_file_edit_registry();

// A non-recursive watch of one folder that reports creations, changes and
// renames of entries named `file_name` to `on_change`, called on the watch's
// own thread. Destroying it ends the watch and waits for that thread.
class EditWatcher {
public:
    // Errors: "cannot resolve file name for watch", "cannot resolve parent
    // dir for watch", or the watch's own failure.
    EditWatcher(const std::filesystem::path& local_copy, std::function<void()> on_change);
    ~EditWatcher();
    EditWatcher(const EditWatcher&) = delete;
    EditWatcher& operator=(const EditWatcher&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
