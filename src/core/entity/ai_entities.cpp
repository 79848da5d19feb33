// JSON forms and rules of the assistant's and the monitor's rows.
#include <ctime>
#include <limits>

#include "core/entity/ai_chat.hpp"
#include "core/entity/ai_chat_2_project.hpp"
#include "core/entity/ai_chat_item.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "core/entity/ai_chat_memory_snapshot.hpp"
#include "core/entity/ai_file_change.hpp"
#include "core/entity/ai_mcp_server.hpp"
#include "core/entity/ai_plan_run.hpp"
#include "core/entity/ai_plan_task.hpp"
#include "core/entity/ai_project.hpp"
#include "core/entity/ai_provide.hpp"
#include "core/entity/ai_skill.hpp"
#include "core/entity/job_device.hpp"
#include "core/entity/job_device_2_indicator.hpp"
#include "core/entity/job_discover.hpp"
#include "core/entity/job_discover_item.hpp"
#include "core/entity/job_indicator.hpp"
#include "core/entity/job_indicator_alert.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora::entity {

// The level name comes from the caller or, when that is missing or empty, from the row's `default`
// string, and is then looked up in `levels`. A name given by the caller that `levels` lacks gives
// none; it does not fall back to the default. The object found is returned as a copy.
std::optional<nlohmann::json> ai_provide::thinking_level_params(const Model& row, std::optional<std::string_view> level) {
    if (!row.thinking_levels || !row.thinking_levels->is_object()) return std::nullopt;
    const auto& levels_it = row.thinking_levels->find("levels");
    if (levels_it == row.thinking_levels->end() || !levels_it->is_object()) return std::nullopt;
    std::string name;
    if (level && !level->empty()) {
        name = *level;
    } else {
        auto def = row.thinking_levels->find("default");
        if (def == row.thinking_levels->end() || !def->is_string()) return std::nullopt;
        name = def->get<std::string>();
    }
    auto entry = levels_it->find(name);
    if (entry == levels_it->end() || !entry->is_object()) return std::nullopt;
    return *entry;
}

// The result is the position in `kItemKinds`, not the code, and the two can't be converted by
// subtraction: code 83 sits at position 16 and code 76 at position 17. Hence the search through
// the table.
std::optional<std::size_t> ai_chat_item::kind_of_type(std::int16_t code) {
    for (std::size_t i = 0; i < kItemKinds.size(); ++i)
        if (kItemKinds[i].code == code) return i;
    return std::nullopt;
}

// --- chat memory -----------------------------------------------------------

namespace {

// Model messages travel as JSON objects; anything else is not a message.
void check_messages(const std::vector<nlohmann::json>& messages) {
    // The first element that is not an object ends the check with an error such as "invalid type:
    // string, expected a model message". Inside `load_memory` this error also makes a payload fall
    // through to the next form.
    for (const auto& m : messages)
        if (!m.is_object())
            throw json::DecodeError(json::ErrorCategory::Data,
                                    std::string("invalid type: ") + m.type_name() + ", expected a model message");
}

// Brings the two forms without turns into the current shape: all messages go into a single turn
// with an empty `item_id`, as no item is recorded for them. With no messages there is no turn at
// all, so an empty memory has empty `turns`.
ai_chat_memory::LoadedMemory one_turn(std::string summary, std::vector<nlohmann::json> messages) {
    check_messages(messages);
    ai_chat_memory::LoadedMemory out;
    out.summary = std::move(summary);
    if (!messages.empty()) out.turns.push_back({"", std::move(messages)});
    return out;
}

}  // namespace

// The messages are copied and the turns stay as they were; turns without messages add nothing.
std::vector<nlohmann::json> ai_chat_memory::flatten(const std::vector<MemoryTurn>& turns) {
    std::vector<nlohmann::json> out;
    for (const auto& t : turns) out.insert(out.end(), t.messages.begin(), t.messages.end());
    return out;
}

// Tries the forms one after another: the object with `turns`, the object with flat `messages`,
// then a bare array of messages. Whichever fits comes out as a LoadedMemory, so callers needn't
// know which form was stored.
ai_chat_memory::LoadedMemory ai_chat_memory::load_memory(const nlohmann::json* stored) {
    if (!stored) return {};
    const json::Value value(*stored);
    // Keeps the error of the current form, since that one is reported when nothing fits. It is a
    // copy because the caught exception is gone once its handler ends.
    std::optional<json::DecodeError> first;
    try {
        auto payload = json::from_value<MemoryPayload>(value);
        // Runs inside the try so that a turn holding something other than objects counts as a
        // misfit of this form, like a decoding error.
        for (const auto& t : payload.turns) check_messages(t.messages);
        return {std::move(payload.summary), std::move(payload.turns), std::move(payload.scene)};
    } catch (const json::DecodeError& e) {
        first = e;
    }
    try {
        auto flat = json::from_value<MemoryPayloadFlat>(value);
        return one_turn(std::move(flat.summary), std::move(flat.messages));
    } catch (const json::DecodeError&) {
    }
    // A bare array has no summary. This is the last form, so an error here goes straight to the
    // caller and tells about the array's own elements, not about the first form.
    if (stored->is_array()) return one_turn("", json::from_value<std::vector<nlohmann::json>>(value));
    // Always set by now: the first try block either returned or filled it.
    throw *first;
}

// The temporary copy is an rvalue, so this picks the moving overload and does not call itself; the
// caller's memory stays intact.
nlohmann::json ai_chat_memory::memory_payload(const LoadedMemory& memory) { return memory_payload(LoadedMemory(memory)); }

// Strings and messages are moved out of `memory`, so the caller must not use its contents
// afterwards.
nlohmann::json ai_chat_memory::memory_payload(LoadedMemory&& memory) {
    // Built by hand so that the messages, most of the payload, are moved.
    nlohmann::json turns = nlohmann::json::array();
    for (auto& t : memory.turns) {
        nlohmann::json turn = nlohmann::json::object();
        // The keys are spelled out here and must match what the MemoryTurn record reads: its camel
        // case option makes `item_id` into `itemId`. A field added to MemoryTurn or MemoryPayload
        // has to be added here by hand too, or it would be lost on saving.
        turn["itemId"] = std::move(t.item_id);
        nlohmann::json messages = nlohmann::json::array();
        for (auto& m : t.messages) messages.push_back(std::move(m));
        turn["messages"] = std::move(messages);
        turns.push_back(std::move(turn));
    }
    nlohmann::json out = nlohmann::json::object();
    // The key is written even without a scene, as null.
    out["scene"] = memory.scene ? std::move(json::to_value(*memory.scene).raw()) : nlohmann::json(nullptr);
    out["summary"] = std::move(memory.summary);
    out["turns"] = std::move(turns);
    return out;
}

// --- plan tasks ------------------------------------------------------------

namespace {

struct LocalTime {
    int weekday;  // Monday 1 .. Sunday 7
    int hour, minute, second;
};

LocalTime local_time(std::int64_t now_ms) {
    // Plain division rounds towards zero, which would put times before 1970 a second late: -1 ms
    // gives 0 and is corrected to -1, while -1000 ms has no remainder and stays -1.
    std::int64_t secs = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);  // floor division
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    // `tm_wday` counts from Sunday 0: Sunday gives (0 + 6) % 7 + 1 = 7, Monday (1 + 6) % 7 + 1 =
    // 1.
    return {(tm.tm_wday + 6) % 7 + 1, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Unicode White_Space at either end of UTF-8 text.
std::size_t space_len(std::string_view s, std::size_t at, bool backwards) {
    // Decodes the code point at `i` and sets `len` to its bytes. Four-byte, cut-off and stray
    // bytes come out as U+FFFD of length 1, which is no space; that is enough here, as every space
    // in the list below fits in three bytes. Example: E3 80 80 gives 3 << 12 = U+3000.
    auto cp_at = [&](std::size_t i, std::size_t& len) -> char32_t {
        unsigned char c = s[i];
        if (c < 0x80) return len = 1, c;
        if ((c >> 5) == 6 && i + 1 < s.size()) return len = 2, char32_t(c & 0x1f) << 6 | (s[i + 1] & 0x3f);
        if ((c >> 4) == 14 && i + 2 < s.size())
            return len = 3, char32_t(c & 0x0f) << 12 | char32_t(s[i + 1] & 0x3f) << 6 | (s[i + 2] & 0x3f);
        return len = 1, 0xFFFD;
    };
    auto is_space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    if (!backwards) {
        std::size_t len;
        char32_t c = cp_at(at, len);
        return is_space(c) ? len : 0;
    }
    // Walk back to the start of the last code point.
    std::size_t start = at;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    char32_t c = cp_at(start, len);
    // The decoded length must end exactly at `at`. Otherwise stray continuation bytes after a
    // space would be cut off along with it.
    return is_space(c) && start + len == at + 1 ? len : 0;
}

// Takes one code point off per pass, first from the front, then from the back. The result is a
// view into the caller's text and lives no longer than that.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_len(s, 0, false);
        if (!n) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t n = space_len(s, s.size() - 1, true);
        if (!n) break;
        s.remove_suffix(n);
    }
    return s;
}

// A decimal i16: one optional sign, then ASCII digits only.
std::optional<std::int16_t> parse_i16(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping here keeps `v` from overflowing on long digit strings. The bound is 32768, not
        // 32767, because -32768 is valid; a positive 32768 is refused after the sign is applied.
        if (v > 32768) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 32767) return std::nullopt;
    return static_cast<std::int16_t>(v);
}

// now - since >= span, without overflow.
bool elapsed(std::int64_t now, std::int64_t since, std::int64_t span) {
    std::int64_t diff;
    // An overflow with a negative `since` means the gap is larger than any span, so the time has
    // passed. With any other `since`, `now` lies far before it and the time has not passed.
    if (__builtin_sub_overflow(now, since, &diff)) return since < 0;
    return diff >= span;
}

}  // namespace

// Decides from the row and the clock alone and changes nothing: `last_run_at` has to be updated by
// the caller. An unknown `schedule_kind` is never due.
bool ai_plan_task::is_due(const Model& task, std::int64_t now_ms) {
    if (!task.enabled) return false;
    switch (task.schedule_kind) {
        case 1: {
            auto local = local_time(now_ms);
            // A `cycle_day` of 0 means every day, otherwise it is the weekday from Monday 1 to
            // Sunday 7.
            if (task.cycle_day != 0 && task.cycle_day != local.weekday) return false;
            int m = local.hour * 60 + local.minute;
            // Both sides are minutes since local midnight, so a start time belongs to its own day:
            // a task set for 23:58 (1438) is not due at 00:01 (1).
            if (m < task.time_minute) return false;
            std::int64_t slot = now_ms - std::int64_t(m - task.time_minute) * 60000 - std::int64_t(local.second) * 1000;
            // A start missed by more than five minutes is skipped. With `time_minute` 540,
            // 09:02:30 is 150000 ms past the start and still counts, while 09:05:01 is 301000 ms
            // past it and does not.
            if (now_ms - slot > 300000) return false;
            return task.last_run_at < slot;
        }
        case 2: {
            if (task.interval_hours <= 0) return false;
            // Widened before multiplying, since 597 hours in milliseconds already exceed 32 bits.
            const std::int64_t span = std::int64_t(task.interval_hours) * 3600000;
            std::string_view days = trim(task.weekdays);
            // No weekdays means every day, and text of nothing but spaces counts as none.
            if (days.empty()) return elapsed(now_ms, task.last_run_at, span);
            const int today = local_time(now_ms).weekday;
            std::size_t start = 0;
            // `start` may equal the length after a trailing comma, as in "1,"; `substr` then gives
            // an empty entry, which is passed over, and the loop ends.
            while (start <= days.size()) {
                std::size_t comma = days.find(',', start);
                std::string_view entry = days.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
                entry = trim(entry);
                if (!entry.empty()) {
                    // An entry that is not a number is ignored rather than reported. If no entry
                    // names today, the task is not due, however long ago it last ran.
                    auto day = parse_i16(entry);
                    if (day && *day == today) return elapsed(now_ms, task.last_run_at, span);
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            return false;
        }
        case 3:
            // There is no limit on lateness: a time missed while the program was not running is
            // still due later. A `last_run_at` at or after `once_at` ends it, and moving `once_at`
            // past the last run makes the task due again.
            return task.once_at > 0 && now_ms >= task.once_at && task.last_run_at < task.once_at;
        default:
            return false;
    }
}

// --- monitor ---------------------------------------------------------------

std::optional<job_indicator::JobIndicatorProtocol> job_indicator::protocol_from_name(std::string_view name) {
    // Names are compared exactly, so "SSH" is not found.
    static constexpr std::pair<std::string_view, JobIndicatorProtocol> names[] = {
        {"ssh", JobIndicatorProtocol::Ssh},   {"telnet", JobIndicatorProtocol::Telnet},
        {"icmp", JobIndicatorProtocol::Icmp}, {"snmp", JobIndicatorProtocol::Snmp},
        {"http", JobIndicatorProtocol::Http}, {"tcp", JobIndicatorProtocol::Tcp},
        {"tls_cert", JobIndicatorProtocol::TlsCert},
    };
    for (auto& [n, p] : names)
        if (n == name) return p;
    return std::nullopt;
}

std::optional<job_indicator::JobIndicatorDisplayUnit> job_indicator::display_unit_from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, JobIndicatorDisplayUnit> names[] = {
        {"bytes", JobIndicatorDisplayUnit::Bytes},     {"bitrate", JobIndicatorDisplayUnit::Bitrate},
        {"millis", JobIndicatorDisplayUnit::Millis},   {"seconds", JobIndicatorDisplayUnit::Seconds},
        {"count", JobIndicatorDisplayUnit::Count},
    };
    for (auto& [n, u] : names)
        if (n == name) return u;
    return std::nullopt;
}

const std::vector<job_indicator::IndicatorArgTemplate>& job_indicator::arg_templates() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<IndicatorArgTemplate> list = {
        {"ssh-script", 1, "job.indicator.arg.ssh.script", 1},
        {"telnet-script", 1, "job.indicator.arg.telnet.script", 2},
        {"icmp-count", 2, "job.indicator.arg.icmp.count", 3},
        {"snmp-spec", 3, "job.indicator.arg.snmp.spec", 4},
        {"http-url", 1, "job.indicator.arg.http.url", 5},
        {"tcp-port", 2, "job.indicator.arg.tcp.port", 6},
        {"tls-port", 2, "job.indicator.arg.tlsCert.port", 7},
    };
    return list;
}

// None only when the column holds JSON null; any other value that doesn't decode as an
// IndicatorArg throws.
std::optional<job_indicator::IndicatorArg> job_indicator::get_arg(const Model& row) {
    if (row.arg.is_null()) return std::nullopt;
    return json::from_value<IndicatorArg>(json::Value(row.arg));
}

std::optional<job_indicator_alert::JobIndicatorValue> job_indicator_alert::get_job_indicator_value(const Model& row) {
    if (row.job_indicator_value.is_null()) return std::nullopt;
    return json::from_value<JobIndicatorValue>(json::Value(row.job_indicator_value));
}

void job_indicator_alert::set_job_indicator_value(Model& row, const std::optional<JobIndicatorValue>& sample) {
    // Without a sample the field becomes JSON null, which `get_job_indicator_value` reads back as
    // none.
    row.job_indicator_value = sample ? std::move(json::to_value(*sample).raw()) : nlohmann::json();
}

}  // namespace velmora::entity

// Grouped by header in the order of the includes, each row model before the records that travel
// with it. They stand outside the namespace, so the names are written in full.
VELMORA_JSON_IMPL(velmora::entity::ai_chat::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_2_project::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_item::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory::ChatScene);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory::MemoryTurn);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory::MemoryPayload);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory::MemoryPayloadFlat);
VELMORA_JSON_IMPL(velmora::entity::ai_chat_memory_snapshot::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_file_change::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_mcp_server::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_mcp_server::McpToolSnapshot);
VELMORA_JSON_IMPL(velmora::entity::ai_mcp_server::McpPromptSnapshot);
VELMORA_JSON_IMPL(velmora::entity::ai_mcp_server::McpPromptArgument);
VELMORA_JSON_IMPL(velmora::entity::ai_plan_run::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_plan_task::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_project::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_provide::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_skill::Model);
VELMORA_JSON_IMPL(velmora::entity::ai_skill::ReqGenerateSkill);
VELMORA_JSON_IMPL(velmora::entity::job_device::Model);
VELMORA_JSON_IMPL(velmora::entity::job_device_2_indicator::Model);
VELMORA_JSON_IMPL(velmora::entity::job_device_2_indicator::ReqJobIndicator);
VELMORA_JSON_IMPL(velmora::entity::job_discover::Model);
VELMORA_JSON_IMPL(velmora::entity::job_discover_item::Model);
VELMORA_JSON_IMPL(velmora::entity::job_indicator::Model);
VELMORA_JSON_IMPL(velmora::entity::job_indicator::IndicatorArg);
VELMORA_JSON_IMPL(velmora::entity::job_indicator::IndicatorArgTemplate);
VELMORA_JSON_IMPL(velmora::entity::job_indicator_alert::Model);
VELMORA_JSON_IMPL(velmora::entity::job_indicator_alert::JobIndicatorValue);
