#include "ai/agent/role_output.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/memory/fold_summary.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
namespace {

using njson = nlohmann::json;

// A field that the reader refuses; the answer then takes its fall-back.
struct Unreadable {};

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

// A code word as a string, or an object holding only the word with null.
template <class E>
E read_word(const njson& v, std::initializer_list<std::pair<std::string_view, E>> words) {
    std::string word;
    if (v.is_string()) {
        word = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        word = v.begin().key();
    } else {
        throw Unreadable{};
    }
    for (const auto& [w, e] : words) {
        if (w == word) return e;
    }
    throw Unreadable{};
}

std::optional<std::string> optional_text(const njson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Unreadable{};
    return it->get<std::string>();
}

std::string text_or_empty(const njson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_string()) throw Unreadable{};
    return it->get<std::string>();
}

// The end of the JSON string starting at `pos` (a quote), just past its closing quote; npos when cut.
std::size_t string_end(std::string_view text, std::size_t pos) {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::string head = first_chars(text, n);
    if (head.size() < text.size()) head += "...(truncated)";
    return head;
}

namespace json_embed {

namespace {

// The tree builder of the library, refusing an object that repeats a key: a
// repeated key makes the whole answer unreadable. Events go straight to the
// builder, where a parse callback had every value built twice.
class UniqueKeysDom {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<njson>;
    explicit UniqueKeysDom(njson& out) : dom_(out, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(njson::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(njson::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(njson::number_float_t v, const njson::string_t& raw) { return dom_.number_float(v, raw); }
    bool string(njson::string_t& v) { return dom_.string(v); }
    bool binary(njson::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(njson::string_t& k) {
        if (!keys_.back().insert(k).second) {
            duplicate_ = true;
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);
    }
    bool readable() const { return !duplicate_ && !dom_.is_errored(); }

private:
    Dom dom_;
    std::vector<std::set<std::string>> keys_;
    bool duplicate_ = false;
};

}  // namespace

std::optional<njson> parse_embedded_json(std::string_view text) {
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view slice = text.substr(open, close - open + 1);
    njson j;
    UniqueKeysDom sax(j);
    if (!njson::sax_parse(slice, &sax) || !sax.readable() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace json_embed

namespace json_util {

std::optional<std::vector<std::string>> parse_string_array_prefix(std::string_view text,
                                                                  const std::vector<std::string_view>& keys) {
    std::size_t at = std::string_view::npos;
    for (auto key : keys) {
        at = text.find(key);
        if (at != std::string_view::npos) {
            at += key.size();
            break;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = text.find('[', at);
    if (i == std::string_view::npos) return std::nullopt;
    std::vector<std::string> out;
    for (++i; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++i;
        } else if (c == '"') {
            const std::size_t end = string_end(text, i);
            if (end == std::string_view::npos) break;  // cut inside an item
            const std::string_view token = text.substr(i, end - i);
            if (token.find('\\') == std::string_view::npos) {
                // No escape: the item is the text between the quotes.
                out.emplace_back(token.substr(1, token.size() - 2));
            } else {
                njson item = njson::parse(token, nullptr, false);
                if (item.is_discarded() || !item.is_string()) break;
                out.push_back(item.get<std::string>());
            }
            i = end;
        } else {
            break;  // "]" or anything that is no string item
        }
    }
    return out;
}

}  // namespace json_util

std::optional<std::string> AgentRouter::clean(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

RouterDecision AgentRouter::parse_decision(std::string_view text) {
    const RouterDecision fallback{TaskKind::MultiStep, std::nullopt, std::nullopt, std::nullopt};
    auto j = json_embed::parse_embedded_json(text);
    if (!j) return fallback;
    try {
        RouterDecision d;
        auto kind = j->find("task_kind");
        d.task_kind = kind == j->end()
                          ? TaskKind::DirectAnswer
                          : read_word<TaskKind>(*kind, {{"direct_answer", TaskKind::DirectAnswer},
                                                        {"multi_step", TaskKind::MultiStep}});
        d.goal = clean(optional_text(*j, "goal"));
        d.language = clean(optional_text(*j, "language"));
        d.title = clean(optional_text(*j, "title"));
        return d;
    } catch (const Unreadable&) {
        return fallback;
    }
}

AuditVerdict AgentAudit::parse_verdict(std::string_view text) {
    auto refuse = [&] {
        spdlog::warn("[ai] 审核输出无法解析 raw={}", first_chars(text, 600));
        return AuditVerdict{"auto audit returned no parseable verdict", "", false};
    };
    auto j = json_embed::parse_embedded_json(text);
    if (!j) return refuse();
    bool allow = false;
    std::string reason, checked;
    try {
        if (auto it = j->find("allow"); it != j->end()) {
            if (!it->is_boolean()) throw Unreadable{};
            allow = it->get<bool>();
        }
        reason = text_or_empty(*j, "reason");
        checked = text_or_empty(*j, "checked");
    } catch (const Unreadable&) {
        return refuse();
    }
    checked = trimmed(checked);
    if (allow) return AuditVerdict{"", checked, true};
    reason = trimmed(reason);
    if (reason.empty()) reason = "auto audit rejected without a reason";
    return AuditVerdict{reason, checked, false};
}

std::optional<ShellSuperviseDecision> AgentSupervise::parse_decision(std::string_view text) {
    auto j = json_embed::parse_embedded_json(text);
    try {
        if (!j) throw Unreadable{};
        ShellSuperviseDecision d;
        auto action = j->find("action");
        if (action == j->end()) throw Unreadable{};
        d.action = read_word<ShellSuperviseAction>(*action, {{"wait", ShellSuperviseAction::Wait},
                                                             {"kill", ShellSuperviseAction::Kill},
                                                             {"detach", ShellSuperviseAction::Detach}});
        if (auto it = j->find("wait_seconds"); it != j->end()) {
            if (!it->is_number_unsigned()) throw Unreadable{};
            d.wait_seconds = it->get<std::uint64_t>();
        }
        d.reason = trimmed(text_or_empty(*j, "reason"));
        if (auto it = j->find("wake_patterns"); it != j->end()) {
            if (!it->is_array()) throw Unreadable{};
            for (const auto& p : *it) {
                if (!p.is_string()) throw Unreadable{};
                std::string t = trimmed(p.get<std::string>());
                if (!t.empty()) d.wake_patterns.push_back(std::move(t));
            }
        }
        return d;
    } catch (const Unreadable&) {
        spdlog::warn("[ai] 监督结论解析失败 raw={}", first_chars(text, 400));
        return std::nullopt;
    }
}

std::vector<std::string> AgentSuggest::extract_list(std::string_view text, std::size_t max_count) {
    std::optional<std::vector<std::string>> found;
    if (auto j = json_embed::parse_embedded_json(text)) {
        const bool a = j->contains("suggest_list"), b = j->contains("suffix_list");
        if (a != b) {
            const njson& list = (*j)[a ? "suggest_list" : "suffix_list"];
            if (list.is_array() && std::all_of(list.begin(), list.end(), [](const njson& v) { return v.is_string(); })) {
                found = list.get<std::vector<std::string>>();
            }
        }
    }
    if (!found) found = json_util::parse_string_array_prefix(text, {"suggest_list", "suffix_list"});
    std::vector<std::string> out;
    if (!found) return out;
    for (auto& c : *found) {
        if (out.size() >= max_count) break;
        std::erase(c, '\r');
        while (!c.empty()) {
            // Trailing white space, ASCII and Unicode alike.
            std::string_view v(c);
            std::string_view t = utf8_util::trim(v);
            const std::size_t keep = static_cast<std::size_t>(t.data() - v.data()) + t.size();
            if (t.empty()) c.clear();
            else c.resize(keep);
            break;
        }
        if (c.empty()) continue;
        const std::size_t limit = c.find('\n') != std::string::npos ? kParagraphLimit : kLineLimit;
        if (char_count(c) > limit) continue;
        if (std::find(out.begin(), out.end(), c) != out.end()) continue;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> AgentSuggest::parse_list(std::string_view text, std::size_t max_count) {
    auto out = extract_list(text, max_count);
    if (out.empty()) spdlog::warn("[ai] 候选解析失败 raw={}", truncate_tail(text));
    return out;
}

std::string AgentSuggest::truncate_tail(std::string_view text) { return fold_summary::truncate_tail(text, 400); }

}  // namespace velmora
