// This test program in a folder every user may read, for a test that runs it
// again as another user: the checkout may lie in a folder only its owner may
// enter (root's home), where that user could not start it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sandbox/sandbox_init.h"

namespace velmora::test {

class ReadableProgramCopy {
public:
    // The program as /proc/self/exe names it, beside every library it loaded
    // that another user could not reach where it lies or that the loader finds
    // only through the program's run path (the project's own, in the build
    // tree or beside a copy); the copy loads those through LD_LIBRARY_PATH.
    ReadableProgramCopy() {
        namespace fs = std::filesystem;
        const fs::path self = fs::read_symlink("/proc/self/exe");
        if (!place_program(self)) return;
        std::ifstream maps("/proc/self/maps");
        std::set<std::string> seen;
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.find('/');
            if (slash == std::string::npos) continue;
            const fs::path lib = line.substr(slash);
            const auto name = lib.filename().string();
            if (name.find(".so") == std::string::npos || lib == self || !seen.insert(lib.string()).second) continue;
            if (!others_reach(lib) || !in_system_folder(lib)) place(lib);
        }
    }
    // Another program of the build, one file with the system's libraries alone
    // (the program itself), with the sandbox's init beside it.
    explicit ReadableProgramCopy(const std::filesystem::path& program) { place_program(program); }
    ~ReadableProgramCopy() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ReadableProgramCopy(const ReadableProgramCopy&) = delete;
    ReadableProgramCopy& operator=(const ReadableProgramCopy&) = delete;

    bool made() const { return !program_.empty(); }
    const std::filesystem::path& program() const { return program_; }
    // "LD_LIBRARY_PATH=<folder> <program>": the words after `env` on a shell line.
    std::string launch() const { return "LD_LIBRARY_PATH=" + dir_.string() + " " + program_.string(); }

    // Whether a user neither owner nor in the group reads `path`: every folder
    // on the way lets others pass and the file lets them read.
    static bool others_reach(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
        for (auto at = path.parent_path(); !at.empty(); at = at.parent_path()) {
            if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
            if (at == at.root_path()) break;
        }
        return true;
    }

    // Whether the loader finds `lib` by its name alone: the system's folders.
    static bool in_system_folder(const std::filesystem::path& lib) {
        const auto s = lib.string();
        for (const char* folder : {"/usr/", "/lib/", "/lib64/", "/lib32/"})
            if (s.rfind(folder, 0) == 0) return true;
        return false;
    }

private:
    bool place_program(const std::filesystem::path& program) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "velmora-program-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return false;
        dir_ = pattern;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        program_ = place(program);
        // The sandbox's init is found beside the program that starts it.
        if (const auto init = program.parent_path() / VELMORA_SANDBOX_INIT_NAME; fs::exists(init)) place(init);
        return !program_.empty();
    }

    // A hard link where the file lets others read it and the file system
    // allows one (no copy of a large library), else a copy readable by all.
    std::filesystem::path place(const std::filesystem::path& from) {
        namespace fs = std::filesystem;
        const fs::path to = dir_ / from.filename();
        std::error_code ec;
        const auto mode = fs::status(from, ec).permissions();
        if ((mode & fs::perms::others_read) != fs::perms::none) {
            fs::create_hard_link(from, to, ec);
            if (!ec) return to;
        }
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return {};
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
        return to;
    }

    std::filesystem::path dir_;
    std::filesystem::path program_;
};

}  // namespace velmora::test
