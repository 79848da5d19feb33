// The last checks of the assistant's local file access: writes stay out of
// ".git" directories and the application data directory; reads, listings and
// searches never reach the data directory's key store or database files, nor
// the program's temporary folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class HeldDir;

struct PathGuard {
    // The lexically normalised path with its longest existing prefix
    // canonicalised (links resolved) and the missing names put back.
    static std::filesystem::path resolve(const std::filesystem::path& path);
    // Throws AiToolError (execution) "refusing to write inside protected path: {} ({})".
    static void ensure_writable(const std::filesystem::path& path);
    // The same rules for where the descriptor `fd` (a folder, or a file opened
    // for writing) is by the kernel's own name of it, and by device and inode
    // (the file itself, or the folder and every folder above it), `path` shown
    // in the refusal: a folder swapped for a link after a check by name, or the
    // data directory bind-mounted elsewhere, still meets them.
    static void ensure_writable(int fd, const std::filesystem::path& path);
    // The same rules for the entry `name` of the folder `dir` (a descriptor).
    static void ensure_writable_in(int dir, std::string_view name, const std::filesystem::path& path);
    // Throws AiToolError (execution) "refusing to read the application's key
    // store: {}" or "refusing to read the application's database: {}" when the
    // path (links followed) is one of those files, "refusing to read the
    // application's temporary folder: {}" when it lies in that folder (an
    // editing copy). Nothing of it is read.
    static void ensure_readable(const std::filesystem::path& path);
    // The same refusal for the file `st` describes (an opened descriptor's
    // fstat, say), and for what `path` names now.
    static void ensure_readable(const struct stat& st, const std::filesystem::path& path);
    // That refusal's text, `what` from `Screen::hides_file`.
    static std::string read_refusal(std::string_view what, const std::filesystem::path& path);

    // The data directory, its secret files and the program's temporary folder
    // as they are now, known by device and inode: links, "..", /proc/<pid>/root
    // and bind mounts name the same file, while no text comparison sees
    // through them all.
    class Screen {
    public:
        static Screen current();
        // The data directory or the temporary folder itself: a walk never enters it.
        bool hides_dir(dev_t dev, ino_t ino) const;
        // The refusal text's subject ("key store", "database") of a protected file.
        std::optional<std::string_view> hides_file(dev_t dev, ino_t ino) const;
        // The same for what the descriptor `fd` (`st` its fstat) is open on, and
        // "temporary folder" for anything inside that folder, by the folders
        // above the kernel's name of it, or for a file the program made there.
        std::optional<std::string_view> hides_opened(int fd, const struct stat& st) const;
        // Whether the file `name` in `dir` (`dir` itself when empty; not
        // followed) is one the program made in the temporary folder, under
        // whatever name (a hard link made outside): known by its identity.
        bool made_in_temp(int dir, const char* name) const;
        // Whether what `fd` is open on lies on a mount that may show a second
        // view of the data directory or the temporary folder (a FUSE mount,
        // an overlay with a layer holding either), where device and inode
        // tell nothing: not the mount either lies on, nor one inside either.
        // One whose mount cannot be told counts as one.
        bool on_second_view(int fd) const;

    private:
        struct Id {
            dev_t dev;
            ino_t ino;
            std::string_view what;
        };
        std::optional<std::pair<dev_t, ino_t>> dir_;
        std::optional<std::pair<dev_t, ino_t>> temp_;
        std::shared_ptr<const HeldDir> temp_dir_;
        std::vector<Id> files_;
        // The data directory's and the temporary folder's names now, and the mounts they lie on.
        std::vector<std::string> folders_;
        std::vector<unsigned long long> own_mounts_;
        struct Verdicts;
        std::shared_ptr<Verdicts> verdicts_;  // by mount id, as the table was first read
    };
};

// A local write whose folder is opened once and judged by its descriptor:
// the file is written, replaced or removed in that folder only, whatever its
// name points at by then. Every failure throws AiToolError (execution).
class GuardedWrite {
public:
    // Refused by the rules of `PathGuard::ensure_writable`, applied to the
    // folder as its descriptor shows it (callers check the name first, for
    // the refusal before any work); "{path}: {system's text}" when the folder
    // cannot be opened. With `make_folders` its missing folders are made,
    // each once the guard accepted it in the folder above.
    static GuardedWrite at(const std::filesystem::path& path, bool make_folders = false);

    GuardedWrite(GuardedWrite&& other) noexcept;
    GuardedWrite& operator=(GuardedWrite&&) = delete;
    ~GuardedWrite();

    int dir() const { return dir_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    // The file's contents replaced in place (a link as the last name is
    // followed, as a plain write follows it); the file opened is judged too.
    // None, or the system's text.
    std::optional<std::string> write_in_place(std::string_view bytes) const;
    // None, or the system's text.
    std::optional<std::string> remove() const;
    // The file `from` moved onto this name (a link of the name is replaced,
    // not followed); across file systems its bytes are written beside the
    // name and renamed onto it. None, or the system's text.
    std::optional<std::string> move_in(const std::filesystem::path& from) const;

private:
    GuardedWrite(int dir, std::string name, std::filesystem::path path)
        : dir_(dir), name_(std::move(name)), path_(std::move(path)) {}
    int dir_ = -1;
    std::string name_;
    std::filesystem::path path_;
};

// A file a writer makes in a private folder of the program's own (below the
// data directory, which no sandbox sees) and moves into the target's folder
// once complete: after the folder is judged no step goes by the target's
// name, and a failed or refused write leaves nothing at the target.
class StagedWrite {
public:
    // The target's folder made and judged as `GuardedWrite::at` does, then
    // the private folder made. Throws AiToolError (execution).
    static StagedWrite at(const std::filesystem::path& target);

    StagedWrite(StagedWrite&& other) noexcept;
    StagedWrite& operator=(StagedWrite&&) = delete;
    ~StagedWrite();  // the private folder removed with what is left in it

    // Where the writer makes the file: the target's name in the private folder.
    const std::filesystem::path& file() const { return file_; }
    // The file moved onto the target. Throws AiToolError (execution)
    // "{target}: {system's text}".
    void commit() const;
    // `text` with the private file's path named as the target: what the
    // writer says reaches the user about the file they asked for.
    std::string shown(std::string text) const;

private:
    StagedWrite(GuardedWrite target, std::filesystem::path folder)
        : target_(std::move(target)), folder_(std::move(folder)), file_(folder_ / target_.name()) {}
    GuardedWrite target_;
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// A file opened once for reading and judged by the descriptor it got, so a
// link swapped in after any check by name still meets the guard. Readers
// read from it, never from the name again.
class GuardedFile {
public:
    struct Failure {
        std::string text;  // the system's error, or the guard's refusal
        bool refused = false;
    };
    // `path` opened read-only (links followed); none when it cannot be opened
    // or is the key store or the database. `screen` defaults to the current one.
    static std::optional<GuardedFile> open(const std::filesystem::path& path, Failure& failure,
                                           const PathGuard::Screen* screen = nullptr);
    // The whole file in one go, links followed; none with the failure's text.
    static std::optional<std::string> read_all(const std::filesystem::path& path, std::string& error,
                                               const PathGuard::Screen* screen = nullptr);

    GuardedFile(GuardedFile&& other) noexcept;
    GuardedFile& operator=(GuardedFile&&) = delete;
    ~GuardedFile();

    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }
    // A name that opens this very file in this process, whatever the original
    // name points at by now: for libraries that only take names.
    std::string proc_path() const;
    // At most `max` + 1 bytes (of a regular file, from its start); none with
    // the system error's text.
    std::optional<std::string> read_capped(std::uint64_t max, std::string& error) const;

private:
    GuardedFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    int fd_ = -1;
    struct stat st_ {};
};

}  // namespace velmora
