/*
 * Turns the files copied on the desktop into normalised local paths, and sets of paths into names
 * under one parent folder. Reading asks wl-paste or xclip for the clipboard's text/uri-list form,
 * then cuts it into lines and keeps the file URIs that name a local path. Resolving is a separate
 * step over paths the caller supplies: it strips and normalises each one again, and one unfit path
 * voids the whole set. No state is kept between calls.
 */
#include "core/clipboard_file_util.hpp"

#include <cstdlib>

#include "core/hash_util.hpp"
#include "core/path_util.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::clipboard_file_util {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr auto kToolTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxClipboard = 4 << 20;

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' counts as an escape only with two hex digits after it; otherwise it is copied as
        // it stands. "%20" gives 2 << 4 | 0 = 32, a space, while a closing "%2" fails the bounds
        // test and stays "%2".
        const int hi = s[i] == '%' && i + 2 < s.size() ? hash_util::hex_digit_value(s[i + 1]) : -1;
        const int lo = hi >= 0 ? hash_util::hex_digit_value(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool has_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

std::vector<std::string> paths_of_uri_list(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        const auto nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        // npos + 1 would wrap to 0 and give the same text again without end, so a last line
        // without a newline empties the list instead.
        list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
        line = utf8_util::trim(line);
        if (line.empty() || line.front() == '#' || !line.starts_with(kFileScheme)) continue;
        std::string_view rest = line.substr(kFileScheme.size());
        if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
        if (!rest.starts_with('/')) continue;  // a file on another host
        paths.push_back(path_util::normalize_frontend_path(percent_decode(rest)));
    }
    return paths;
}

std::string strip_file_uri(std::string_view text) {
    std::string_view t = utf8_util::trim(text);
    if (t.starts_with(kFileScheme)) t.remove_prefix(kFileScheme.size());
    return path_util::normalize_frontend_path(t);
}

std::vector<std::string> read_clipboard_local_paths() {
    std::optional<std::string> list;
    if (has_env("WAYLAND_DISPLAY")) {
        list = process_util::run_capture("wl-paste", {"--no-newline", "--type", "text/uri-list"}, kToolTimeout,
                                         kMaxClipboard);
    }
    // xclip is asked only when wl-paste was not tried or gave no result; an empty answer still
    // counts as one.
    if (!list && has_env("DISPLAY")) {
        list = process_util::run_capture("xclip", {"-selection", "clipboard", "-o", "-t", "text/uri-list"},
                                         kToolTimeout, kMaxClipboard);
    }
    if (!list) return {};
    return paths_of_uri_list(*list);
}

std::optional<NamesAndParent> resolve_names_and_parent(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    NamesAndParent out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string path = strip_file_uri(paths[i]);
        // The loop keeps a lone "/", whose name then comes out empty and voids the set. The view
        // points into `path`, so it must not outlive this round.
        const std::string_view trimmed = [&] {
            std::string_view v = path;
            while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
            return v;
        }();
        const auto slash = trimmed.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        auto parent = path_util::parent_frontend_path(path);
        if (!parent || parent->empty()) return std::nullopt;
        // The first path sets the parent that the later ones must equal.
        if (i == 0) out.parent = std::move(*parent);
        else if (*parent != out.parent) return std::nullopt;
        out.names.push_back(utf8_util::to_lossy(name));
    }
    return out;
}

std::optional<RespSftpFileCopy> resolve_file_copy(const std::vector<std::string>& paths) {
    auto resolved = resolve_names_and_parent(paths);
    if (!resolved) return std::nullopt;
    RespSftpFileCopy copy;
    copy.names = std::move(resolved->names);
    copy.source_path = std::move(resolved->parent);
    return copy;
}

void set_input_injection(bool) {}

void stop_file_paste_watch() {}

}  // namespace velmora::clipboard_file_util
