/*
 * Writes a ZIP for support with a manifest, system information, the settings with secret values
 * masked, and the recent log files. The export first gathers its data in the coroutine, then
 * builds the archive in one blocking job under a temporary name and renames it into place when
 * complete. Settings are masked by column, whereas logs are free text and are searched for the
 * actual secret values. That list of values therefore has to be ready before the first log is
 * packed.
 */
#include "platform/service/service_diagnostics.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/config/app_config.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/base64_util.hpp"
#include "core/crypto_util.hpp"
#include "core/entity/config.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json/codec.hpp"
#include "core/secret_text.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "sandbox/sandbox.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Replaces masked settings and secrets found in logs alike, so a reader can tell a hidden value
// from an absent one.
constexpr std::string_view kRedacted = "<redacted>";
// Three days: 3 × 86400 seconds.
constexpr std::int64_t kLogWindowSeconds = 259200;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Local time with its numeric offset and as many fraction digits as needed.
std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    const auto frac = us % 1000000;
    // Whole milliseconds get three digits, anything finer six, and a zero fraction none: 250000 µs
    // gives ".250", 250001 µs gives ".250001".
    if (frac % 1000 == 0 && frac != 0) out += fmt::format(".{:03}", frac / 1000);
    else if (frac != 0) out += fmt::format(".{:06}", frac);
    const long off = tm.tm_gmtoff;
    // The sign is taken apart from the size, so that hours and minutes are computed from a
    // positive number: -12600 seconds gives "-03:30".
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
    return out;
}

// The settings row as its columns, every secret column and every name that
// reads like one masked when set.
nlohmann::json masked_config(const entity::config::Model& row) {
    auto j = json::to_value(row).raw();
    std::set<std::string> secret;
    // Columns marked secret in the entity's own field options are collected here, so a newly
    // marked column is masked without a change to this function.
    entity::for_each_field<entity::config::Model>([&](auto d, auto I) {
        if constexpr (entity::opts_of<entity::config::Model, decltype(I)::value>.secret) secret.insert(d.name);
    });
    static constexpr std::string_view kWords[] = {"password", "key", "token", "secret", "webhook_url", "email"};
    for (auto& [key, value] : j.items()) {
        // An unset value stays null, which shows in the export that the setting was never filled
        // in.
        if (value.is_null()) continue;
        std::string lower = key;
        // The unsigned char parameter matters: std::tolower is undefined for negative values other
        // than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A match anywhere in the name is enough, so the test errs towards masking: a column
        // called "keyboard" would be hidden because it contains "key".
        const bool named = std::any_of(std::begin(kWords), std::end(kWords),
                                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
        if (named || secret.count(key)) value = kRedacted;
    }
    return j;
}

// The texts no byte of the archive may hold.
std::vector<std::string> held_secrets(const std::optional<entity::config::Model>& row,
                                      const std::optional<std::string>& token) {
    std::vector<std::string> out;
    // An empty token is no text to search for, so it is left out.
    if (token && !token->empty()) out.push_back(*token);
    try {
        const auto key = crypto_util::load_or_create_key();
        // The key is listed in each form in which it may appear as text: base64, the export
        // phrase, and the phrase without dashes.
        out.push_back(base64_util::encode(std::span<const std::uint8_t>(key.data(), key.size())));
        const auto phrase = crypto_util::export_phrase();
        out.push_back(phrase);
        // The phrase also goes around without its dashes.
        std::string plain;
        for (char c : phrase)
            if (c != '-') plain += c;
        out.push_back(plain);
    } catch (const std::exception& e) {
        // A key that cannot be read does not stop the export; the secrets from the settings row
        // are still added below.
        spdlog::warn("[diagnostics] master key not read: {}", e.what());
    }
    if (row) {
        entity::for_each_field<entity::config::Model>([&](auto d, auto I) {
            if constexpr (entity::opts_of<entity::config::Model, decltype(I)::value>.secret) {
                // Unset columns hold no text to look for and are passed over.
                const auto& v = (*row).*d.pointer;
                if (v) out.push_back(*v);
            }
        });
    }
    return out;
}

// Changes the text in place, so it must run before the text is handed to the archive.
void redact(std::string& text, const std::vector<std::string>& secrets) {
    secret_text::blot(text, {secrets.begin(), secrets.end()}, kRedacted);
}

// Indented by two spaces. Invalid UTF-8 is replaced, because the library's default handler would
// throw and a single bad byte would end the export.
std::string pretty(const nlohmann::json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// One ZIP being written; every entry Deflate-compressed and dated 1980-01-01.
class ZipWriter {
public:
    // `shown` names the file in messages: the archive's path, not its temporary one.
    ZipWriter(const fs::path& path, const fs::path& shown) : a_(archive_write_new()) {
        // tm_year counts from 1900, so 80 is 1980, the first year a ZIP date can hold. The -1
        // leaves it to mktime to work out daylight saving.
        std::tm tm{};
        tm.tm_year = 80;
        tm.tm_mday = 1;
        tm.tm_isdst = -1;
        stamp_ = std::mktime(&tm);
        if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
            archive_write_set_options(a_, "zip:compression=deflate") != ARCHIVE_OK ||
            archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK) {
            const char* why = archive_error_string(a_);
            archive_write_free(a_);
            throw Error("create " + shown.string(), Error(why ? why : "zip writer failed"));
        }
    }
    // The writer owns the libarchive handle, and this frees it also when an entry has failed.
    // Copying is deleted because two owners would free it twice.
    ~ZipWriter() { archive_write_free(a_); }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds one regular file from memory. The size goes into the header before the data, so the
    // whole content must be at hand when this is called.
    void put(const std::string& name, std::string_view data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_mtime(e, stamp_, 0);
        // A short write counts as a failure too: the number of bytes taken must equal the size
        // announced in the header.
        const bool ok = archive_write_header(a_, e) == ARCHIVE_OK &&
                        archive_write_data(a_, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
        // Freed before the check below, since fail throws and would otherwise leak the entry.
        archive_entry_free(e);
        if (!ok) fail("write " + name);
    }
    // Closing writes the ZIP's central directory, without which the file is not a complete
    // archive. Call it after the last put; the destructor would discard an error raised here.
    void finish() {
        if (archive_write_close(a_) != ARCHIVE_OK) fail("finish archive");
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        const char* why = archive_error_string(a_);
        throw Error(what, Error(why ? why : "zip writer failed"));
    }
    archive* a_;
    std::time_t stamp_ = 0;
};

}  // namespace

// The account token service is used only to learn which text to remove from the logs; the token
// itself is not an entry of the archive.
DiagnosticsService::DiagnosticsService(std::shared_ptr<DesktopShell> shell, std::shared_ptr<AppConfig> app,
                                       std::shared_ptr<ConfigService> config, std::shared_ptr<SystemInfoService> system,
                                       std::shared_ptr<AccountTokenService> token)
    : shell_(std::move(shell)), app_(std::move(app)), config_(std::move(config)), system_(std::move(system)),
      token_(std::move(token)) {}

// Returns the regular files in the folder changed within the last three days, in path order.
// Subfolders are not entered.
std::vector<fs::path> DiagnosticsService::recent_logs(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A log folder that is missing or cannot be opened means no logs, not a failed export.
    if (ec) return out;
    const auto oldest = std::time(nullptr) - kLogWindowSeconds;
    // The error_code form keeps a read error from throwing; the files found up to then are still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat: a link in the folder could lead anywhere, the key file included.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Age goes by last modification: a file last written 70 hours ago (252000 s) is kept, one
        // from 80 hours ago (288000 s) is not.
        if (st.st_mtime < oldest) continue;
        out.push_back(it->path());
    }
    // Directory order is unspecified, so sorting gives the archive a stable entry order.
    std::sort(out.begin(), out.end());
    return out;
}

boost::asio::awaitable<RespDiagnosticsExport> DiagnosticsService::export_archive(std::string path_text) const {
    const fs::path path(path_text);
    nlohmann::json manifest = {{"app", "Velmora"},
                               {"version", shell_->version()},
                               {"os", "linux"},
                               {"arch", kArch},
                               {"exportedAt", rfc3339_now()},
                               {"dataDir", utf8_util::to_lossy(app_->data_dir().string())}};
    // Whether the assistant's commands run hidden in their sandboxes, or as before where the kernel refuses them.
    const SandboxState sandbox = co_await runtime::blocking([] { return sandbox_state(); });
    // Not decided yet (the probe failed by no refusal of the kernel): the commands fail closed until it is made.
    manifest["assistantSandbox"] = sandbox.refused  ? nlohmann::json{{"state", "unhidden"}, {"reason", sandbox.reason}}
                                   : sandbox.failed ? nlohmann::json{{"state", "failing"}, {"reason", sandbox.reason}}
                                                    : nlohmann::json{{"state", "hidden"}};
    auto info = co_await system_->system_info();
    auto row = co_await config_->select_config();
    std::optional<std::string> token;
    // The token serves only the redaction list, so a failure to read it is logged and the export
    // goes on.
    try {
        token = co_await token_->get_token();
    } catch (const std::exception& e) {
        spdlog::warn("[diagnostics] account token not read: {}", e.what());
    }
    // Without a settings row the entry still exists and holds null, so the file count below stays
    // right.
    const nlohmann::json config = row ? masked_config(*row) : nlohmann::json(nullptr);
    const auto secrets = held_secrets(row, token);
    // Lines still held by a serving thread are written first.
    spdlog::default_logger()->flush();
    const auto logs = recent_logs(app_->data_dir() / "logs");

    std::uint64_t bytes = 0;
    // File work is kept off the coroutine's own thread. Capturing by reference works because this
    // coroutine stays suspended, with its locals alive, until the job ends.
    co_await runtime::blocking_void([&] {
        std::error_code folder_ec;
        // The trailing slash is tested as well because "/tmp/out/" names a folder even when it
        // does not exist yet, and is_directory would answer false for it.
        if (fs::is_directory(path, folder_ec) || (!path_text.empty() && path_text.back() == '/')) {
            throw Error(fmt::format("{} is a folder: the path must name the ZIP file to write, such as {}",
                                    path_text, (path / "velmora-diagnostics.zip").string()));
        }
        // A bare name such as "diag.zip" has no parent, and there is no folder to create for it.
        if (path.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            if (ec) throw Error("create " + path.parent_path().string(), Error(ec.message()));
        }
        // Building under another name means that a failed export leaves an earlier archive at the
        // target path as it was.
        const auto tmp = temp_beside(path);
        try {
            // Declared inside the try block so that, on an error, its destructor closes the
            // temporary file before the handler removes it.
            ZipWriter zip(tmp, path);
            zip.put("manifest.json", pretty(manifest));
            zip.put("system_info.json", pretty(json::to_value(info).raw()));
            zip.put("config.json", pretty(config));
            for (const auto& log : logs) {
                const auto file_name = log.filename().string();
                // Names inside the archive must be valid UTF-8; a log whose name is not gets a
                // fixed one.
                const auto entry = fmt::format("logs/{}", utf8_util::is_valid(file_name) && !file_name.empty() ? file_name : "unnamed.log");
                std::ifstream in(log, std::ios::binary);
                // A log that was listed but cannot be opened fails the whole export, so the
                // archive never lacks a file without notice.
                if (!in) throw Error("open " + log.string());
                std::string text{std::istreambuf_iterator<char>(in), {}};
                redact(text, secrets);
                zip.put(entry, text);
            }
            zip.finish();
            std::error_code ec;
            // Only after finish has closed the archive, so that the final name never points to a
            // half-written file.
            fs::rename(tmp, path, ec);
            if (ec) throw Error(fmt::format("{} -> {}", tmp.string(), path.string()), Error(ec.message()));
        } catch (...) {
            std::error_code ec;
            // An error from the removal is ignored so that the caller sees the one that stopped
            // the export.
            fs::remove(tmp, ec);
            throw;
        }
        std::error_code ec;
        // The archive is already in place here, so an unreadable size is reported as 0 instead of
        // failing the export.
        const auto size = fs::file_size(path, ec);
        bytes = ec ? 0 : size;
    });
    RespDiagnosticsExport out;
    out.path = utf8_util::to_lossy(path_text);
    // The three JSON entries plus one for each log: five logs give 8.
    out.files = 3 + logs.size();
    out.bytes = bytes;
    spdlog::info("[diagnostics] 诊断包已导出 path={} files={} bytes={}", out.path, out.files, out.bytes);
    co_return out;
}

VELMORA_COMPONENT(DiagnosticsService, 123, [](AppRegistry& app) {
    return std::make_shared<DiagnosticsService>(app.require<DesktopShell>(), app.require<AppConfig>(),
                                                app.require<ConfigService>(), app.require<SystemInfoService>(),
                                                app.require<AccountTokenService>());
});

}  // namespace velmora
