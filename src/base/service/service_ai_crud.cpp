/*
 * Serves the assistant's generic row access: it keeps the registered entries, looks a handler up
 * by entity name, and does the JSON work of paging, filtering and merging rows. One registry is
 * shared by the whole process, and it must be wired before a lookup or an entity listing, which
 * throw otherwise. Entity summaries and table rows go through the same paging step, so both follow
 * the same limit and query rules. An update first lays the assistant's patch over the stored row,
 * then puts back the secrets that were hidden from it.
 */
#include "base/service/service_ai_crud.hpp"
#include "base/service/ai_crud_service.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

// A function-local static is built at the first call, so static initialisers in other source files
// can add entries whatever order they run in.
std::vector<AiCrudEntry>& ai_crud_entries() {
    static std::vector<AiCrudEntry> entries;
    return entries;
}

namespace service_ai_crud {

namespace {

constexpr std::uint64_t kMaxPage = 20;

std::vector<std::string> query_terms(const std::optional<std::string>& query) {
    std::vector<std::string> terms;
    if (!query) return terms;
    std::string_view rest = *query;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos <= rest.size()) {
        // The position one past the end counts as a blank, so the last term is flushed too: "Foo
        // bar" pushes "foo" at 3 and "bar" at 7.
        bool blank = pos == rest.size();
        std::size_t len = 1;
        if (!blank) {
            auto step = utf8_util::decode_at(rest, pos);
            len = step.len;
            blank = step.valid && utf8_util::is_white_space(step.cp);
        }
        if (blank) {
            if (start != std::string_view::npos) terms.push_back(utf8_util::to_lower(rest.substr(start, pos - start)));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        // Steps by the whole encoded character, so a multi-byte blank splits terms and no
        // character is cut in half.
        pos += len;
    }
    return terms;
}

}  // namespace

void AiCrudRegistry::wire(AppRegistry& app, const std::vector<AiCrudEntry>& entries) {
    handlers_.wire(
        app, entries, [](const auto& h) { return h->entity(); }, [](std::string_view e) { return std::string(e); },
        {"ai crud service missing", "duplicate ai crud entity ", "ai crud already wired"});
}

const Handlers& AiCrudRegistry::wired() const {
    if (!handlers_.get()) throw Error("ai crud is not wired");
    return *handlers_.get();
}

const Handlers& AiCrudRegistry::handlers() const { return wired(); }

std::shared_ptr<AiCrud> AiCrudRegistry::handler(std::string_view entity) const {
    auto name = utf8_util::trim(entity);
    if (name.empty()) throw Error("entity is empty");
    for (const auto& h : wired()) {
        // The match is exact after trimming, so a name in another letter case is unknown.
        if (h->entity() == name) return h;
    }
    throw Error("unknown entity: " + std::string(name));
}

nlohmann::json AiCrudRegistry::page_entities(std::uint64_t offset, std::uint64_t limit,
                                             const std::optional<std::string>& query) const {
    std::vector<nlohmann::json> summaries;
    for (const auto& h : wired()) {
        // Summaries have no "id", so the stable sort in page_values leaves them in handler order.
        summaries.push_back({{"entity", h->entity()}, {"fields", h->fields().size()}});
    }
    return page_values(std::move(summaries), offset, limit, query);
}

namespace {
AiCrudRegistry& global() {
    static AiCrudRegistry registry;
    return registry;
}
}  // namespace

void wire(AppRegistry& app) { global().wire(app, ai_crud_entries()); }

std::shared_ptr<AiCrud> handler(std::string_view entity) { return global().handler(entity); }

nlohmann::json page_entities(std::uint64_t offset, std::uint64_t limit, const std::optional<std::string>& query) {
    return global().page_entities(offset, limit, query);
}

nlohmann::json page_values(std::vector<nlohmann::json> rows, std::uint64_t offset, std::uint64_t limit,
                           const std::optional<std::string>& query) {
    auto text_id = [](const nlohmann::json& row) -> const std::string* {
        if (!row.is_object()) return nullptr;
        auto it = row.find("id");
        return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // Rows without a string id come first and keep their given order; the others follow by id in
    // byte order. A fixed order keeps successive pages consistent.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        const std::string* ia = text_id(a);
        const std::string* ib = text_id(b);
        if (!ib) return false;
        if (!ia) return true;
        return *ia < *ib;
    });

    auto terms = query_terms(query);
    if (!terms.empty()) {
        std::erase_if(rows, [&](const nlohmann::json& row) {
            // The search text is the whole serialised row, member names included, and one matching
            // term is enough to keep a row.
            const std::string text = utf8_util::to_lower(row.dump());
            return std::none_of(terms.begin(), terms.end(),
                                [&](const std::string& t) { return text.find(t) != std::string::npos; });
        });
    }

    // Counted after the filter, so it is the number of matches, not of rows passed in.
    const std::uint64_t total = rows.size();
    const std::uint64_t size = std::clamp<std::uint64_t>(limit, 1, kMaxPage);
    auto page = nlohmann::json::array();
    // Comparing i - offset avoids overflow in offset + size. With 45 rows, offset 30 and limit 50,
    // size is 20 and rows 30 to 44 are returned; an offset past the end gives an empty page.
    for (std::uint64_t i = offset; i < total && i - offset < size; ++i) page.push_back(std::move(rows[i]));
    return {{"limit", size}, {"offset", offset}, {"rows", std::move(page)}, {"total", total}};
}

nlohmann::json merge_row(nlohmann::json current, nlohmann::json patch, std::span<const std::string> keep_if_null) {
    if (!patch.is_object()) throw Error("row must be an object");
    if (!current.is_object()) throw Error("current row is not an object");
    for (auto& [key, value] : patch.items()) {
        // A null for a listed member means "not shown", so the current value stays; any other null
        // overwrites. Nested objects are replaced whole, not merged.
        if (value.is_null() && std::find(keep_if_null.begin(), keep_if_null.end(), key) != keep_if_null.end()) continue;
        current[key] = std::move(value);
    }
    return current;
}

std::optional<std::string> take_optional_string(nlohmann::json& row, std::string_view member) {
    if (!row.is_object()) throw Error("row must be an object");
    auto it = row.find(member);
    if (it == row.end()) return std::nullopt;
    // Moved out before the erase, which invalidates the iterator. The member is gone from the row
    // even when the type check below throws.
    nlohmann::json value = std::move(*it);
    row.erase(it);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw Error("field " + std::string(member) + " must be a string");
    auto text = utf8_util::trim(value.get_ref<const std::string&>());
    // A blank text counts as none, so callers cannot tell it from an absent or null member.
    if (text.empty()) return std::nullopt;
    return std::string(text);
}


namespace detail {

std::string camel_case(std::string_view table) {
    std::string out;
    bool upper = true;
    for (char c : table) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The cast matters because toupper is undefined for negative char values. A digit passes
        // unchanged but still uses up the capital.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Field names that are keywords of the declaring language are raw identifiers there.
std::string field_name(std::string_view name) {
    if (name == "type") return "r#type";
    return std::string(name);
}

}  // namespace detail

void keep_hidden_secrets(nlohmann::json& merged, const nlohmann::json& stored, const nlohmann::json& shown) {
    if (!merged.is_object() || !stored.is_object()) return;
    for (const auto& [key, value] : stored.items()) {
        if (value.is_null()) continue;
        const nlohmann::json* seen = nullptr;
        if (shown.is_object()) {
            auto it = shown.find(key);
            if (it != shown.end()) seen = &*it;
        }
        auto target = merged.find(key);
        // Hidden from the assistant: a null here cannot be meant as clearing, while a non-null
        // value, even an empty string, replaces the secret.
        if (!seen || seen->is_null()) {
            if (target == merged.end() || target->is_null()) merged[key] = value;
            continue;
        }
        // Visible on both sides, so only its inner members may need restoring: with a stored
        // password "p" shown as null, a merged object holding just a new host gets "p" back.
        if (target != merged.end()) keep_hidden_secrets(*target, value, *seen);
    }
}

}  // namespace service_ai_crud
}  // namespace velmora
