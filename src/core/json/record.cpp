/*
 * Turns the options declared for records and enums into lookup tables, and drives the reading of a
 * record through them. A RecordTable resolves each member's key and presence once, spreads
 * flattened members into one list of fields, and sorts the keys for lookup. read_record then asks
 * the reader for keys or elements, maps each to a field index and hands that index to the caller's
 * read_field. An EnumTable keeps names and values in parallel, so one index serves both.
 */
#include <algorithm>
#include <cctype>

#include "core/json/codec_impl.hpp"

namespace velmora::json {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// snake_case member name -> camelCase key, as serde's rename_all does it.
std::string camel(std::string_view name) {
    std::string out;
    // An underscore is dropped and raises the next letter, so group_id becomes groupId; two in a
    // row count as one.
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
        } else if (upper) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper = false;
        } else {
            out += c;
        }
    }
    // A leading underscore would otherwise leave a capital in front: _id gives Id in the loop and
    // id here.
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

std::string styled(std::string_view name, NameStyle style) {
    std::string out;
    switch (style) {
        case NameStyle::AsDeclared:
            return std::string(name);
        case NameStyle::Lower:
            for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return out;
        case NameStyle::SnakeCase:
            for (std::size_t i = 0; i < name.size(); ++i) {
                const auto c = static_cast<unsigned char>(name[i]);
                // Each capital after the first character starts a new word, so AutoMode gives
                // auto_mode, while a run of capitals splits letter by letter: HTTPOk gives
                // h_t_t_p_ok.
                if (std::isupper(c) && i > 0) out += '_';
                out += static_cast<char>(std::tolower(c));
            }
            return out;
        case NameStyle::CamelCase:
            out = name;
            if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
            return out;
    }
    return out;
}

// Stops at an option that names a member the record does not declare; without this a misspelt name
// would match nothing below and have no effect.
void check_names(const char* record, const std::vector<std::string>& used,
                 const std::vector<MemberInfo>& members) {
    for (const auto& name : used) {
        const bool known = std::any_of(members.begin(), members.end(),
                                       [&](const MemberInfo& m) { return name == m.name; });
        if (!known) fatal(std::string("JSON options of ") + record + " name unknown member " + name);
    }
}

}  // namespace

// A record with a flattened member gives up the array form: seq_ok is false and read_record passes
// it on to begin.
RecordTable::RecordTable(const char* name, const std::vector<MemberInfo>& infos, const Options& o)
    : expecting(std::string("struct ") + name), seq_ok(o.flatten_.empty()) {
    std::vector<std::string> used;
    for (const auto& [member, key] : o.renames_) used.push_back(member);
    for (const auto* list : {&o.omit_none_, &o.omit_empty_, &o.defaults_, &o.null_default_, &o.flatten_}) {
        used.insert(used.end(), list->begin(), list->end());
    }
    check_names(name, used, infos);

    for (std::size_t i = 0; i < infos.size(); ++i) {
        const MemberInfo& info = infos[i];
        Member m;
        m.key = o.style_ == KeyStyle::CamelCase ? camel(info.name) : std::string(info.name);
        // A rename replaces the styled key, and the last one given for a member wins.
        for (const auto& [member, key] : o.renames_) {
            if (member == info.name) m.key = key;
        }
        // The order is a precedence: null_default beats defaults, which beats the member's own
        // optional type. An optional member listed in defaults is thus Default, and an array may
        // end before it.
        if (listed(o.null_default_, info.name)) m.presence = Presence::NullDefault;
        else if (o.all_default_ || listed(o.defaults_, info.name)) m.presence = Presence::Default;
        else if (info.optional) m.presence = Presence::Optional;
        else m.presence = Presence::Required;
        m.omit_none = listed(o.omit_none_, info.name);
        m.omit_empty = listed(o.omit_empty_, info.name);
        m.flatten = listed(o.flatten_, info.name);
        // Has to come before the cast below, which takes nested to be the RecordTable of a record.
        if (m.flatten && !info.record) fatal(std::string("JSON options of ") + name + " flatten a non-record " + info.name);

        if (m.flatten) {
            const auto* nested = static_cast<const RecordTable*>(info.nested);
            // Each nested field keeps the key and presence its own table resolved, so this
            // record's key style does not touch it. The pair stored is member index and nested
            // field index: a flattened head with two fields followed by a plain stage gives (0,0),
            // (0,1), (1,-1).
            for (std::size_t k = 0; k < nested->fields.size(); ++k) {
                fields.push_back(Field{nested->fields[k].key, nested->fields[k].presence,
                                       static_cast<std::uint16_t>(i), static_cast<std::int32_t>(k)});
            }
        } else {
            fields.push_back(Field{m.key, m.presence, static_cast<std::uint16_t>(i), -1});
        }
        members.push_back(std::move(m));
    }
    const std::size_t n = fields.size();
    seq_expecting = expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    // Runs once fields is complete, since each entry stores a position in it. Equal keys sort by
    // that position, so find returns the earliest field.
    for (std::size_t i = 0; i < n; ++i) sorted_.emplace_back(fields[i].key, static_cast<int>(i));
    std::sort(sorted_.begin(), sorted_.end());
}

// Binary search over sorted_; returns an index into fields, or -1 for an unknown key.
int RecordTable::find(std::string_view key) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return it != sorted_.end() && it->first == key ? it->second : -1;
}

void read_record(Reader& r, const RecordTable& t, void* record, FieldReader read_field) {
    const Reader::Form form = r.begin(t.expecting, true, t.seq_ok);
    detail::compound(r, form, [&] {
        const std::size_t n = t.fields.size();
        if (form == Reader::Form::Seq) {
            // Elements are matched to fields by position. After the end the loop goes on, because
            // later fields may be allowed to be absent.
            for (std::size_t i = 0; i < n; ++i) {
                if (r.next_element(i)) {
                    detail::entry(r, [&] { read_field(r, record, i); });
                    continue;
                }
                const Presence p = t.fields[i].presence;
                // Optional counts as missing here, unlike in an object. With three fields, the
                // second Optional, an array of one element fails with invalid length 1.
                if (p == Presence::Required || p == Presence::Optional) {
                    Reader::fail("invalid length " + std::to_string(i) + ", expected " + t.seq_expecting);
                }
            }
            return;
        }
        std::vector<bool> seen(n);
        std::string key;
        while (r.next_key(key)) {
            const int i = t.find(key);
            if (i >= 0) {
                // Checked before value_of_key, so a repeated key fails before its value is read.
                if (seen[static_cast<std::size_t>(i)]) Reader::fail("duplicate field `" + key + "`");
                seen[static_cast<std::size_t>(i)] = true;
            }
            r.value_of_key(key);
            detail::entry(r, [&] {
                // An unknown key is not an error, but its value still has to be stepped over to
                // reach the next key.
                if (i < 0) r.skip();
                else read_field(r, record, static_cast<std::size_t>(i));
            });
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Optional and defaulted fields that were absent keep what the record held on entry;
            // the first missing required field in field order is the one reported.
            if (!seen[i] && t.fields[i].presence == Presence::Required) {
                Reader::fail("missing field `" + t.fields[i].key + "`");
            }
        }
    });
}

EnumTable::EnumTable(const char* name, const char* repr_name, std::vector<const char*> enumerators,
                     std::vector<std::int64_t> vals, const EnumOptions& o)
    : expecting(std::string("enum ") + name), repr(repr_name), as_string(o.as_string_), values(std::move(vals)) {
    for (const char* e : enumerators) {
        std::string text = styled(e, o.style_);
        // Renames compare with the declared name, not the styled one, and their text is used as it
        // stands.
        for (const auto& [from, to] : o.renames_) {
            if (from == e) text = to;
        }
        names.push_back(std::move(text));
    }
    // The views point into names, so they are taken after the last push_back: growing the vector
    // would move the strings and leave them dangling.
    for (const auto& n : names) name_views.emplace_back(n);
}

// Returns the first enumerator with this value, so of two that share a number the earlier is
// found; -1 means none.
int EnumTable::index_of(std::int64_t v) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == v) return static_cast<int>(i);
    }
    return -1;
}

void EnumTable::unknown_value(std::int64_t v) const {
    // serde_repr's wording.
    std::string msg = ", expected ";
    if (values.size() == 1) {
        msg += std::to_string(values[0]);
    } else if (values.size() == 2) {
        msg += std::to_string(values[0]) + " or " + std::to_string(values[1]);
    } else {
        msg += "one of: ";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) msg += ", ";
            msg += std::to_string(values[i]);
        }
    }
    // The second text says integer in place of the number, so it carries nothing from the input.
    // For 7 against 0, 1, 2 the first reads: invalid value: 7, expected one of: 0, 1, 2.
    Reader::fail("invalid value: " + std::to_string(v) + msg, "invalid value: integer" + msg);
}

}  // namespace velmora::json
