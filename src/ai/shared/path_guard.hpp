// The last checks of the assistant's local file access: writes stay out of
// ".git" directories and the application data directory; reads, listings and
// searches never reach the data directory's key store or database files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct PathGuard {
    // The lexically normalised path with its longest existing prefix
    // canonicalised (links resolved) and the missing names put back.
    static std::filesystem::path resolve(const std::filesystem::path& path);
    // Throws AiToolError (execution) "refusing to write inside protected path: {} ({})".
    static void ensure_writable(const std::filesystem::path& path);
    // Throws AiToolError (execution) "refusing to read the application's key
    // store: {}" or "refusing to read the application's database: {}" when the
    // path (links followed) is one of those files. Nothing of it is read.
    static void ensure_readable(const std::filesystem::path& path);
    // That refusal's text, `what` from `Screen::hides_file`.
    static std::string read_refusal(std::string_view what, const std::filesystem::path& path);

    // The data directory and its secret files as they are now, known by device
    // and inode: links, "..", /proc/<pid>/root and bind mounts name the same
    // file, while no text comparison sees through them all.
    class Screen {
    public:
        static Screen current();
        // The data directory itself: a walk never enters it.
        bool hides_dir(dev_t dev, ino_t ino) const;
        // The refusal text's subject ("key store", "database") of a protected file.
        std::optional<std::string_view> hides_file(dev_t dev, ino_t ino) const;

    private:
        struct Id {
            dev_t dev;
            ino_t ino;
            std::string_view what;
        };
        std::optional<std::pair<dev_t, ino_t>> dir_;
        std::vector<Id> files_;
    };
};

}  // namespace velmora
