/*
 * Decides which folders may be indexed, comparing paths in one normalised form.
 * normalize_index_dirs runs each entry through validate_index_dir and then checks it against those
 * accepted so far, so list order matters: the earlier of two conflicting folders stays.
 * validate_index_dir looks at the disk and at HOME, while the other checks work on text alone.
 */
#include "ai/code_index/index_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::code_index::index_guard {

namespace {

// Compared with a lowercased folder name, so an entry must be lowercase to match; the same holds
// for the system folders below.
constexpr std::string_view kArtifactNames[] = {
    "target", "build", "dist", "out", "bin", "obj", "node_modules", "vendor", "deps", "_deps", "_build",
    "cmakefiles", "deriveddata", "pods", "coverage", "__pycache__", "site-packages", "venv", ".venv", ".git",
    ".gradle", ".cache", ".next", ".nuxt", ".turbo", ".terraform", ".dart_tool", ".stack-work", "generated", "gen",
};

// The system folders of both platforms: this one's never hold a project
// either.
constexpr std::string_view kSystemDirs[] = {
    "/system", "/library", "/private", "/applications", "/usr", "/bin", "/sbin", "/etc", "/var", "/dev",
    "/volumes", "/proc", "/sys", "/run", "/boot", "/lib", "/lib64",
};

// Expects the output of normalize. /usr and /usr/local match, /usrdata does not, because a slash
// must follow the folder.
bool is_system_path(std::string_view normalized) {
    for (auto dir : kSystemDirs) {
        if (normalized == dir) return true;
        if (normalized.size() > dir.size() && normalized.starts_with(dir) && normalized[dir.size()] == '/') return true;
    }
    return false;
}

}  // namespace

std::string normalize(std::string_view path) {
    std::string s = utf8_util::to_lower(utf8_util::to_lossy(path));
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) s.push_back('/');
    return s;
}

bool is_ancestor(std::string_view ancestor, std::string_view path) {
    auto a = normalize(ancestor);
    auto p = normalize(path);
    if (a == p) return false;
    return p.size() > a.size() && p.starts_with(a) && p[a.size()] == '/';
}

// Judges the last component only: /work/build is refused, /work/build/app is not. The prefix test
// takes names such as cmake-build-debug, which a fixed list could not cover.
bool is_artifact_dir(std::string_view path) {
    auto name = std::filesystem::path(std::string(path)).filename().native();
    if (name.empty() || !utf8_util::is_valid(name)) return false;
    auto lower = utf8_util::to_lower(name);
    std::string_view n = lower;
    if (n.starts_with("cmake-build") || n.ends_with(".egg-info") || n.ends_with(".xcodeproj") ||
        n.ends_with(".xcworkspace"))
        return true;
    return std::find(std::begin(kArtifactNames), std::end(kArtifactNames), n) != std::end(kArtifactNames);
}

// Returns the text in its own case; the normalised form is used only for comparing with HOME and
// the system folders.
std::string validate_index_dir(std::string_view text) {
    auto t = std::string(utf8_util::trim(text));
    if (t.empty()) throw Error("directory is empty");
    std::filesystem::path p(t);
    if (!p.is_absolute()) throw Error(fmt::format("must be an absolute path: {}", t));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw Error(fmt::format("directory does not exist: {}", t));
    if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("not a directory: {}", t));
    // Counts names without the root and dot parts: /home has 1 and is refused, /home/me has 2 and
    // goes on to the next checks.
    std::size_t names = 0;
    for (const auto& part : p) {
        const auto& s = part.native();
        if (!s.empty() && s != "/" && s != "." && s != "..") ++names;
    }
    if (names <= 1)
        throw Error(fmt::format(
            "a drive root or top-level system directory cannot be selected; choose a specific project directory: {}", t));
    const char* home = std::getenv("HOME");
    auto norm = normalize(t);
    if (home && utf8_util::is_valid(home) && normalize(home) == norm)
        throw Error(fmt::format(
            "the user home directory itself cannot be selected; choose a specific project directory: {}", t));
    if (is_system_path(norm)) throw Error(fmt::format("system directories cannot be used as index directories: {}", t));
    if (is_artifact_dir(t))
        throw Error(fmt::format(
            "build artifact/dependency directories are not indexed; choose the project source directory: {}", t));
    return t;
}

// For /w/a, /w/a/ and /w/a/sub, all valid folders, accepted holds /w/a and errors has one line,
// for /w/a/sub.
NormalizedDirs normalize_index_dirs(const std::vector<std::string>& dirs) {
    NormalizedDirs out;
    for (const auto& entry : dirs) {
        auto t = std::string(utf8_util::trim(entry));
        if (t.empty()) continue;
        std::string valid;
        try {
            valid = validate_index_dir(t);
        } catch (const Error& e) {
            out.errors.push_back(fmt::format("{}: {}", t, e.message()));
            continue;
        }
        auto norm = normalize(valid);
        // A repeat is dropped without an error line, ahead of the nesting and limit checks, so it
        // gets no refusal even when the list is full.
        if (std::any_of(out.accepted.begin(), out.accepted.end(), [&](const auto& a) { return normalize(a) == norm; }))
            continue;
        auto nested = std::find_if(out.accepted.begin(), out.accepted.end(), [&](const auto& a) {
            // Both directions are tested, as the list may name the inner folder first.
            return is_ancestor(a, valid) || is_ancestor(valid, a);
        });
        if (nested != out.accepted.end()) {
            out.errors.push_back(
                fmt::format("{}: nested with already configured {}; only one of them can be kept", t, *nested));
            continue;
        }
        if (out.accepted.size() >= kMaxIndexDirs) {
            out.errors.push_back(fmt::format("{}: exceeds the limit of {} directories", t, kMaxIndexDirs));
            continue;
        }
        out.accepted.push_back(valid);
    }
    return out;
}

}  // namespace velmora::code_index::index_guard
