/*
 * Keeps a marker file in the data directory from arm to disarm, so that a marker found by the next
 * arm means the earlier run never reached disarm. arm then saves that marker's text as the
 * last-crash record before its own marker overwrites it, and take_last_crash hands the record out
 * once. The state passes between runs only through these two files.
 */
#include "base/system/crash_marker.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora::crash_marker {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "running.marker";
constexpr const char* kLastCrash = "last-crash.json";

// Gives nullopt for a file that cannot be opened or read; an empty file gives an empty string,
// which then goes to the JSON parser.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
void write_replacing(const fs::path& path, const std::string& text) {
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("cannot create " + tmp.string() + ": " + std::strerror(errno));
        out << text;
        // Flushed before the check, because an error met while the destructor closes the stream
        // would go unnoticed and a short file would be renamed into place.
        out.flush();
        if (!out) throw Error("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw Error("cannot replace " + path.string(), std::system_error(ec));
    }
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

void arm(const fs::path& data_dir, const std::string& version) {
    if (auto old = read_text(data_dir / kMarker)) {
        try {
            auto marker = json::from_text<RespRunMarker>(*old);
            spdlog::warn("[crash-marker] 上次运行未正常退出 pid={} version={} started_at={}", marker.pid,
                         marker.version, marker.started_at);
            try {
                // The old text is copied as it stands, and only once it has parsed. The inner
                // catch keeps a failed write from being logged by the outer one as an unparsable
                // marker.
                write_replacing(data_dir / kLastCrash, *old);
            } catch (const std::exception& e) {
                spdlog::warn("[crash-marker] 写 last-crash.json 失败: {}", detailed(e));
            }
        } catch (const Error& e) {
            spdlog::warn("[crash-marker] 残留标记无法解析: {}", e.detailed());
        }
    }

    RespRunMarker marker{static_cast<std::uint32_t>(::getpid()), version, now_millis()};
    std::string text;
    try {
        text = json::to_text(marker);
    } catch (const std::exception& e) {
        spdlog::warn("[crash-marker] 序列化运行标记失败: {}", e.what());
        return;
    }
    try {
        data_dir::create_private(data_dir);
        write_replacing(data_dir / kMarker, text);
    } catch (const std::exception& e) {
        spdlog::warn("[crash-marker] 写运行标记失败: {}", detailed(e));
    }
}

void disarm(const fs::path& data_dir) {
    std::error_code ec;
    // remove returns false without an error when the marker is already gone, so that case logs
    // nothing.
    if (fs::remove(data_dir / kMarker, ec)) {
        spdlog::info("[crash-marker] 正常退出, 运行标记已清除");
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        spdlog::warn("[crash-marker] 删除运行标记失败: {}", ec.message());
    }
}

std::optional<RespRunMarker> take_last_crash() {
    fs::path path;
    try {
        path = data_dir::from_env() / kLastCrash;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto text = read_text(path);
    if (!text) return std::nullopt;
    std::error_code ec;
    // Deleted before parsing, so a record that does not parse is dropped too and is not met again
    // on the next call.
    fs::remove(path, ec);
    try {
        return json::from_text<RespRunMarker>(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace velmora::crash_marker
