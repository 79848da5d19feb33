// The material list of a chat: which derived texts the chat has read, so that
// the model still knows them, and where they are, after its history was folded.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "ai/agent/role_output.hpp"
#include "ai/derived/derived_store.hpp"
#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using ojson = nlohmann::ordered_json;

// Checks the presence and type of the fields before reading them, so the typed reads below cannot
// throw on a wrong type. None means the entry is unusable, and materials then gives up the whole
// list.
std::optional<Material> material_of(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    auto lines = field("lines"), gist = field("gist"), source = field("source"), created = field("created_ms"),
         kind = field("kind"), path = field("derived_path"), question = field("question");
    // The parser marks only non-negative integers as unsigned, so a line count of -1 or 3.0 is
    // refused, while a negative created_ms is accepted.
    if (!lines || !lines->is_number_unsigned() || !gist || !gist->is_string() || !source || !source->is_string() ||
        !created || !created->is_number_integer() || !kind || !kind->is_string() || !path || !path->is_string())
        return std::nullopt;
    // A value above 9223372036854775807 parses as unsigned and would turn negative when read as a
    // signed 64-bit number, so it is refused first.
    if (created->is_number_unsigned() &&
        created->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    // The question may be absent, null or a string; something else, such as a number, spoils the
    // entry.
    if (question && !question->is_null() && !question->is_string()) return std::nullopt;
    auto k = derived_kind_from_name(kind->get<std::string>());
    if (!k) return std::nullopt;
    Material m;
    m.lines = lines->get<std::uint64_t>();
    m.gist = gist->get<std::string>();
    m.source = source->get<std::string>();
    m.created_ms = created->get<std::int64_t>();
    m.kind = *k;
    m.derived_path = path->get<std::string>();
    if (question && question->is_string()) m.question = question->get<std::string>();
    return m;
}

// Writes the same keys that material_of reads, in a fixed order because the JSON type is the
// ordered one. A key renamed here but not there would make saved lists read as empty.
std::string list_json(const std::vector<Material>& list) {
    ojson arr = ojson::array();
    for (const auto& m : list) {
        ojson j;
        j["lines"] = m.lines;
        j["gist"] = m.gist;
        j["source"] = m.source;
        j["created_ms"] = m.created_ms;
        j["kind"] = std::string(derived_kind_name(m.kind));
        j["derived_path"] = m.derived_path;
        j["question"] = m.question ? ojson(*m.question) : ojson(nullptr);
        arr.push_back(std::move(j));
    }
    // Invalid UTF-8 in a gist or path is written as the replacement character; the default handler
    // would throw and the list would not be saved.
    return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A chat id names a file of the list folder: nothing that leaves it.
bool plain_file_name(std::string_view name) {
    // The explicit length 3 brings the zero byte into the set of refused characters; built from
    // the literal alone, the view would end before it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                              std::string_view::npos;
}

}  // namespace

fs::path DerivedStore::materials_file(std::string_view chat_id) {
    if (!plain_file_name(chat_id)) throw Error(fmt::format("chat id is not a plain file name: {}", chat_id));
    // Appended as text, parsed once: looked up at every model call.
    std::string file = root().native();
    // The id is already checked here, so it adds exactly one path component: "c1" gives
    // {root}/_materials/c1.json.
    file.append("/_materials/").append(chat_id).append(".json");
    return file;
}

std::vector<Material> DerivedStore::materials(std::string_view chat_id) const {
    std::string text;
    try {
        const auto file = materials_file(chat_id);
        // Most chats have no list: asked at every model call, that is no failure to throw.
        std::error_code ec;
        if (!fs::exists(file, ec)) return {};
        text = read_whole_file(file);
    } catch (const Error&) {
        return {};
    }
    // With exceptions turned off a syntax error comes back as a discarded value, which is tested
    // together with the array check.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<Material> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        auto m = material_of(item);
        if (!m) return {};
        out.push_back(std::move(*m));
    }
    return out;
}

// Both parameters are taken by value, so they stay alive in the coroutine frame across the lock
// and the blocking step.
DerivedStore::Task<void> DerivedStore::record_material(std::string chat_id, Derived derived) const {
    Material entry;
    entry.lines = derived.meta.lines;
    entry.gist = derived.meta.gist;
    entry.source = derived.meta.source;
    // This is the time the chat read the text, not the time the text was derived, which
    // meta.created_ms holds.
    entry.created_ms = now();
    entry.kind = derived.meta.kind;
    entry.derived_path = utf8_util::to_lossy(derived.md_path.native());
    entry.question = derived.meta.question;
    std::optional<std::string> failure;
    try {
        // The read-change-write of one chat's list runs alone.
        auto guard = co_await material_locks_.lock(chat_id);
        auto update = [this, &chat_id, &entry] {
            auto file = materials_file(chat_id);
            std::error_code ec;
            fs::create_directories(file.parent_path(), ec);
            if (ec)
                throw Error(fmt::format("create {}", utf8_util::to_lossy(file.parent_path().native())),
                            Error(ec.message()));
            auto list = materials(chat_id);
            // The path identifies an entry. Removing the old one before appending keeps the list
            // free of a second copy and ordered by latest reading; the comparison must come before
            // entry is moved.
            std::erase_if(list, [&](const Material& m) { return m.derived_path == entry.derived_path; });
            list.push_back(std::move(entry));
            // Drops from the front, where the oldest readings are: with 41 entries, end minus 40
            // is the second one, so just the first goes.
            if (list.size() > kMaxMaterials) list.erase(list.begin(), list.end() - kMaxMaterials);
            try {
                write_file_replace(file, list_json(list));
            } catch (const Error& e) {
                throw Error(fmt::format("write {}", utf8_util::to_lossy(file.native())), e);
            }
        };
        co_await runtime::blocking(update);
    } catch (const std::exception& e) {
        // The list is only an aid to the model, so a failure ends as a log line and the caller's
        // turn goes on.
        failure = detailed(e);
    }
    if (failure) spdlog::warn("[ai] 记录材料清单失败 chat_id={} error={}", chat_id, *failure);
}

std::optional<std::string> DerivedStore::render_materials(std::string_view chat_id) const {
    auto list = materials(chat_id);
    if (list.empty()) return std::nullopt;
    fs::path store;
    try {
        store = root();
    } catch (const Error&) {
        return std::nullopt;
    }
    std::string out =
        "[材料清单]\n本对话已读取并保存为全文的材料, 折叠后仍可按路径取回; 需要内容时用 file_read 按 offset/limit 翻页, "
        "找内容用 code_search 或 code_semantic (root=";
    out += utf8_util::to_lossy(store.native());
    out += "); 图片识别结果按提示词分别保存, 已有能用的就直接读, 不要重复识别:\n";
    std::size_t n = 0;
    for (const auto& m : list) {
        // Only the first 40 characters of the question are shown, enough to tell apart several
        // readings of one image; entries without a question get no brackets.
        std::string question = m.question ? fmt::format(" 「{}」", truncate_chars(*m.question, 40)) : std::string();
        out += fmt::format("{}. [{}]{} {} → {} ({} 行) {}\n", ++n, derived_kind_label(m.kind), question, m.source,
                           m.derived_path, m.lines, m.gist);
    }
    return out;
}

}  // namespace velmora
