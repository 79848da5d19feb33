/*
 * Carries a start-up failure from the panicking thread to whoever can show it. The hook stores the
 * newest report, raise turns it into a record, keeps that and emits it, and the registered
 * commands let the web interface fetch the record, restart or import a recovery phrase. The report
 * and the record sit in globals with a mutex each, and the two locks are not held together.
 */
#include "platform/desktop/fatal.hpp"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/system/crash_marker.hpp"
#include "core/error.hpp"
#include "platform/desktop/desktop_shell.hpp"

#include "core/crypto_util.hpp"
#include "core/json/codec.hpp"

namespace velmora {

namespace {

std::mutex g_panic_mutex;
std::optional<std::string> g_panic;
std::mutex g_fatal_mutex;
std::optional<RespFatalError> g_fatal;

void panic_hook(const std::string& report) {
    {
        std::lock_guard lock(g_panic_mutex);
        g_panic = report;
    }
    // The array fits the 16 bytes, terminator included, that Linux allows for a thread name; "?"
    // stays when the lookup fails.
    char name[16] = "?";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    auto line = fmt::format("thread '{}' panicked: {}\n", name, report);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void install_panic_hook() { set_panic_hook(&panic_hook); }

namespace fatal_page {

RespFatalError raise(DesktopShell& shell) {
    bool broken = crypto_util::key_broken();
    std::string message;
    {
        std::lock_guard lock(g_panic_mutex);
        message = g_panic.value_or("startup thread panicked, original panic message not captured");
        // Taking the report empties the slot, so a second raise with no new panic carries the
        // fallback text instead of an old message.
        g_panic.reset();
    }
    RespFatalError record{static_cast<std::int16_t>(broken ? 2 : 1), std::move(message)};
    {
        // Stored before the event goes out, so a page that asks fatal_error on receiving it, or
        // that loads later, finds the record.
        std::lock_guard lock(g_fatal_mutex);
        g_fatal = record;
    }
    try {
        shell.emit_all("velmora://fatal", json::to_text(record));
    } catch (...) {
    }
    return record;
}

std::string describe(const RespFatalError& record) {
    if (record.kind != 2) return "start-up failed: " + record.message;
    std::string location;
    try {
        location = crypto_util::key_location();
    } catch (const std::exception& e) {
        location = "master.key (" + detailed(e) + ")";
    }
    return fmt::format(
        "start-up failed: the master key {} is missing or does not decrypt the stored data ({}); restore that "
        "file, or import the recovery phrase with POST /system/recover_master_key",
        location, record.message);
}

std::optional<RespFatalError> fatal_error() {
    std::lock_guard lock(g_fatal_mutex);
    return g_fatal;
}

void restart_app(DesktopShell& shell) { shell.restart(); }

std::optional<std::string> recover_master_key(DesktopShell& shell, std::string_view phrase) {
    try {
        crypto_util::import_phrase(phrase);
    } catch (const std::exception& e) {
        return detailed(e);
    }
    // Reached after a successful import alone; a failed one leaves the program running, so the
    // phrase can be entered again.
    shell.restart();
    return std::nullopt;
}

void register_commands(DesktopShell& shell) {
    shell.register_command("fatal_error", [](std::string_view) {
        auto record = fatal_error();
        return CommandResult{true, record ? json::to_text(*record) : "null"};
    });
    shell.register_command("restart_app", [&shell](std::string_view) {
        restart_app(shell);
        return CommandResult{};
    });
    shell.register_command("take_last_crash", [](std::string_view) {
        auto marker = crash_marker::take_last_crash();
        return CommandResult{true, marker ? json::to_text(*marker) : "null"};
    });
    shell.register_command("recover_master_key", [&shell](std::string_view args) {
        // With exceptions off, bad JSON yields a discarded value; the object check comes before
        // the key lookups, so [1] or {"phrase": 5} ends in the error text.
        auto j = nlohmann::json::parse(args, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("phrase") || !j["phrase"].is_string())
            return CommandResult{false, "invalid args `phrase` for command `recover_master_key`"};
        if (auto error = recover_master_key(shell, j["phrase"].get<std::string>())) return CommandResult{false, *error};
        return CommandResult{};
    });
}

}  // namespace fatal_page
}  // namespace velmora
