#include "platform/desktop/autostart_xdg.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_entry.hpp"

namespace velmora::autostart_xdg {

namespace fs = std::filesystem;

fs::path entry_path() {
    // The specification wants an absolute XDG_CONFIG_HOME; any other is ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/' && utf8_util::is_valid(config)) return fs::path(config) / "autostart" / "velmora.desktop";
    auto home = desktop_entry::home_dir();
    if (!home) throw Error("HOME is not set");
    return *home / ".config" / "autostart" / "velmora.desktop";
}

bool enabled() {
    std::error_code ec;
    auto status = fs::symlink_status(entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw Error(ec.message());
    return fs::exists(status);
}

void enable() {
    auto exe = desktop_entry::own_executable();
    if (!exe) throw Error("current exe: cannot be resolved");
    auto path = entry_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(path.parent_path().string() + ": " + ec.message());
    // Written beside, then renamed: a failed write leaves no half entry.
    auto temp = path.parent_path() / ".velmora.desktop.tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" << desktop_entry::exec_quoted(exe->string())
            << "\n";
        if (!out.flush()) throw Error("write " + temp.string() + " failed");
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp);
        throw Error(path.string() + ": " + ec.message());
    }
}

void disable() {
    auto path = entry_path();
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw Error(path.string() + ": " + ec.message());
}

}  // namespace velmora::autostart_xdg
