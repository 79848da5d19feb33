// The strict tool schema dialect: a schema is rewritten into the keywords the
// strict mode accepts, and every keyword it cannot keep is shown to the model
// as text in the schema's description instead of being lost.
#include <algorithm>
#include <array>
#include <bitset>
#include <nlohmann/json.hpp>
#include <set>

#include "kiln/core/providers/anthropic/completion.hpp"
#include "kiln/core/providers/schema.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

using njson = nlohmann::json;

// Both maps are joined by name and `outer` wins a clash: an outer {"A": x} and an inner {"A": y,
// "B": z} give {"A": x, "B": z}. If either side is not an object, `outer` comes back untouched, so
// a null `inner` is a valid way to say there is nothing to join.
njson merge_document_definitions(njson outer, njson inner) {
    if (!outer.is_object() || !inner.is_object()) return outer;
    for (auto it = outer.begin(); it != outer.end(); ++it) inner[it.key()] = std::move(it.value());
    return inner;
}

// Declared ahead because the two merges call each other: an "allOf" beside a reference is folded
// in member by member, and each member is merged like the siblings of a reference.
void merge_root_all_of(njson& root, const njson& all_of, njson& leftover);

// Folds the keywords that stood beside a reference into the schema it pointed at. Annotations
// replace the target's, "required" and "properties" are combined, and other keywords are added
// only where the target has none. A clash keeps the target's value and puts the sibling's into
// `leftover`.
void merge_root_reference_siblings(njson& target, const njson& siblings) {
    static const std::set<std::string> replacing = {"$id",     "title",    "$schema",   "default",    "$comment",
                                                    "examples", "readOnly", "writeOnly", "deprecated", "description"};
    njson leftover = njson::object();
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        const std::string& k = it.key();
        const njson& v = it.value();
        if (replacing.contains(k)) {
            target[k] = v;
        } else if (k == "allOf") {
            merge_root_all_of(target, v, leftover);
        } else if (k == "anyOf" || k == "oneOf") {
            // Alternatives are set aside even when the target has none of its own, so they never
            // become a root "anyOf" by this route.
            leftover[k] = v;
        } else if (k == "required" && v.is_array()) {
            if (!target.contains("required")) target["required"] = njson::array();
            njson& req = target["required"];
            if (!req.is_array()) continue;
            for (const auto& item : v) {
                // A union without duplicates: ["a"] joined with ["a", "b"] gives ["a", "b"].
                if (std::find(req.begin(), req.end(), item) == req.end()) req.push_back(item);
            }
        } else if (k == "properties" && v.is_object()) {
            if (!target.contains("properties")) target["properties"] = njson::object();
            njson& props = target["properties"];
            if (!props.is_object()) continue;
            for (auto p = v.begin(); p != v.end(); ++p) {
                auto have = props.find(p.key());
                if (have == props.end()) props[p.key()] = p.value();
                else if (*have != p.value()) *have = njson{{"allOf", njson::array({*have, p.value()})}};
            }
        } else if (k == "required" || k == "properties") {
            if (!target.contains(k)) target[k] = v;
        } else {
            auto have = target.find(k);
            if (have == target.end()) target[k] = v;
            else if (*have != v) leftover[k] = v;
        }
    }
    // This name is not in kKeyNames, so transform later moves the whole object into the
    // description, unless the schema still has a "$ref".
    if (!leftover.empty()) target["rootRefSiblingConstraints"] = std::move(leftover);
}

// Replaces the root by the schema its local "$ref" names and repeats while the result is itself a
// reference, so A pointing to B ends as B's content. A reference that is not local, does not
// resolve or leads to a non-object stays in place, and the caller must expect a "$ref" afterwards.
void inline_local_root_reference(njson& root) {
    std::set<std::string> seen;
    while (root.is_object()) {
        auto ref = root.find("$ref");
        if (ref == root.end() || !ref->is_string()) return;
        const std::string text = ref->get<std::string>();
        if (text.empty() || text.front() != '#') return;
        // Ends a cycle: a definition that refers to itself comes round with a text already seen,
        // and the loop stops with the "$ref" still there.
        if (!seen.insert(text).second) return;
        njson target;
        try {
            // Without its '#' the text is a JSON pointer, and "#" alone is the empty pointer to
            // the whole document. An anchor such as "#name" is no valid pointer; it throws and
            // ends in the catch below.
            const njson::json_pointer pointer(text.substr(1));
            if (!root.contains(pointer)) return;
            // This must be a copy, since the target lies inside the root that is moved away below.
            target = root.at(pointer);
        } catch (const std::exception&) {
            return;
        }
        if (!target.is_object()) return;
        njson siblings = std::move(root);
        siblings.erase("$ref");
        // Definitions are carried over apart from the other siblings, because references inside
        // the target are still looked up from the document root. The outer ones win a clash, which
        // keeps existing pointers on the definitions they named. Erasing them from `siblings`
        // keeps the general merge from treating them as a conflicting keyword.
        for (const char* defs : {"$defs", "definitions"}) {
            auto s = siblings.find(defs);
            if (s == siblings.end()) continue;
            njson outer = std::move(*s);
            siblings.erase(defs);
            njson inner;
            if (auto t = target.find(defs); t != target.end()) {
                inner = std::move(*t);
                target.erase(defs);
            }
            target[defs] = merge_document_definitions(std::move(outer), std::move(inner));
        }
        merge_root_reference_siblings(target, siblings);
        root = std::move(target);
    }
}

// Folds every object member of a root "allOf" into the root itself. Members that are no objects or
// would recurse are collected in their order and left under "allOf" in `leftover`, as is a value
// that is not an array.
void merge_root_all_of(njson& root, const njson& all_of, njson& leftover) {
    if (!all_of.is_array()) {
        leftover["allOf"] = all_of;
        return;
    }
    njson aside = njson::array();
    for (const auto& member : all_of) {
        if (!member.is_object()) {
            aside.push_back(member);
            continue;
        }
        njson m = member;
        // A member whose reference was inlined further up would merge its
        // own target again without end: it is set aside instead.
        static thread_local std::set<std::string> merging;
        std::string ref;
        if (auto r = m.find("$ref"); r != m.end() && r->is_string()) ref = r->get<std::string>();
        if (!ref.empty() && merging.contains(ref)) {
            aside.push_back(std::move(m));
            continue;
        }
        // Takes the reference out of `merging` however the iteration ends, by `continue` or
        // exception too. `ref` is filled only when this iteration made the entry, so a nested call
        // cannot remove one that an outer call still needs.
        struct Leave {
            std::string ref;
            ~Leave() {
                if (!ref.empty()) merging.erase(ref);
            }
        } leave;
        if (m.contains("$ref")) {
            // The member's pointer was written against the root document but is resolved inside
            // the member, so the root's definitions are copied in first. Without them "#/$defs/A"
            // would not be found.
            for (const char* defs : {"$defs", "definitions"}) {
                auto r = root.find(defs);
                if (r == root.end()) continue;
                njson inner = m.contains(defs) ? m[defs] : njson();
                m[defs] = merge_document_definitions(*r, std::move(inner));
            }
            inline_local_root_reference(m);
            if (!m.is_object()) {
                aside.push_back(std::move(m));
                continue;
            }
            auto r = m.find("$ref");
            // Only a reference that was really inlined is marked. With A = {"allOf": [{"$ref":
            // "#/$defs/A"}]}, the first visit inlines A and marks it, and the merge below then
            // meets the same reference and sets it aside.
            if (!ref.empty() && (r == m.end() || *r != ref) && merging.insert(ref).second) leave.ref = ref;
        }
        // A member follows the rules for reference siblings: its title or description replaces the
        // root's, while a clashing "type" stays as the root has it.
        merge_root_reference_siblings(root, m);
    }
    if (!aside.empty()) leftover["allOf"] = std::move(aside);
}

// A type may be one name or a list, and a list matches if it holds the name: ["string", "null"]
// counts as "string". Any other value matches nothing.
bool type_is(const njson& type, std::string_view name) {
    if (type.is_string()) return type.get_ref<const std::string&>() == name;
    if (type.is_array()) {
        for (const auto& t : type) {
            if (t.is_string() && t.get_ref<const std::string&>() == name) return true;
        }
    }
    return false;
}

// The keywords the transform looks at; each member's name is matched once.
enum Key : std::uint8_t {
    kDefs, kDefinitions, kRef, kType, kAnyOf, kOneOf, kAllOf, kEnum, kConst, kDescription, kTitle,
    kProperties, kAdditionalProperties, kRequired, kFormat, kItems, kMinItems, kKeyCount
};
// The order must match the enumerators of Key, because key_of returns a position in this table
// that is used as a Key. kKeyCount doubles as the answer for a name not listed.
constexpr std::string_view kKeyNames[kKeyCount] = {
    "$defs", "definitions", "$ref", "type", "anyOf", "oneOf", "allOf", "enum", "const", "description", "title",
    "properties", "additionalProperties", "required", "format", "items", "minItems"};

std::size_t key_of(std::string_view name) {
    std::size_t k = 0;
    while (k < kKeyCount && kKeyNames[k] != name) ++k;
    return k;
}

// Formats outside this list, such as "regex", are not kept as keywords; transform turns them into
// description text.
bool strict_format(const njson& f) {
    static constexpr std::string_view formats[] = {"date-time", "time", "date", "duration", "email",
                                                   "hostname",  "uri",  "ipv4", "ipv6",     "uuid"};
    if (!f.is_string()) return false;
    const std::string& s = f.get_ref<const std::string&>();
    return std::find(std::begin(formats), std::end(formats), s) != std::end(formats);
}

// Writes straight onto the end of `out` without a temporary string. The strict handler throws on
// text that is not valid UTF-8.
void append_compact(std::string& out, const njson& v) {
    nlohmann::detail::serializer<njson> s(nlohmann::detail::output_adapter<char>(out), ' ', njson::error_handler_t::strict);
    s.dump(v, false, false, 0);
}

// Rewrites `schema` in place. The members kept stay where they are (the
// sorted object gives the same text as one built afresh), dropped ones are
// erased, and the leftovers are written into the description.
void transform(njson& schema) {
    // Boolean schemas and other non-objects pass through unchanged.
    if (!schema.is_object()) return;
    njson::object_t& work = schema.get_ref<njson::object_t&>();
    // One iterator per known keyword, with end() meaning absent. They can be held across the edits
    // below because erasing or inserting a map member leaves iterators to the others valid;
    // whoever removes or adds a known member must update its entry.
    std::array<njson::object_t::iterator, kKeyCount> at;
    at.fill(work.end());
    for (auto it = work.begin(); it != work.end(); ++it) {
        if (const std::size_t k = key_of(it->first); k < kKeyCount) at[k] = it;
    }
    std::bitset<kKeyCount> kept;
    const auto has = [&](Key k) { return at[k] != work.end(); };
    // Erases a member at once, so unlike one merely left out of `kept` it does not reach the
    // description.
    const auto drop = [&](Key k) {
        if (!has(k)) return;
        work.erase(at[k]);
        at[k] = work.end();
    };
    const auto each = [](njson& list) {
        for (auto& m : list) transform(m);
    };
    // Definitions come first because the "$ref" case below returns early and still keeps them.
    for (Key d : {kDefs, kDefinitions}) {
        if (!has(d) || !at[d]->second.is_object()) continue;
        for (auto& [name, def] : at[d]->second.get_ref<njson::object_t&>()) transform(def);
        kept.set(d);
    }
    if (has(kRef)) {
        // Only the definitions and the reference stay, with no description.
        kept.set(kRef);
        for (auto it = work.begin(); it != work.end();) {
            const std::size_t k = key_of(it->first);
            it = k < kKeyCount && kept[k] ? std::next(it) : work.erase(it);
        }
        return;
    }
    const bool had_type = has(kType);
    const bool has_properties = has(kProperties);
    // This points into the map and dangles once "type" is dropped further down, so the three
    // questions asked of it are answered here, before any edit.
    const njson* type = had_type ? &at[kType]->second : nullptr;
    const bool object_schema = has_properties || (type && type_is(*type, "object"));
    const bool string_schema = type && type_is(*type, "string");
    const bool array_schema = type && type_is(*type, "array");
    const auto is_array = [&](Key k) { return has(k) && at[k]->second.is_array(); };
    // At most one combination survives, tried in the order anyOf, oneOf, allOf, and only an array
    // qualifies. `picked` then decides whether "type" may stay.
    bool picked = true;
    if (is_array(kAnyOf)) {
        each(at[kAnyOf]->second);
        kept.set(kAnyOf);
    } else if (is_array(kOneOf)) {
        each(at[kOneOf]->second);
        // An "anyOf" that is still present here is not an array. It has to go first, or the
        // renamed node could not be inserted under that key.
        drop(kAnyOf);
        auto node = work.extract(at[kOneOf]);
        node.key() = "anyOf";
        at[kAnyOf] = work.insert(std::move(node)).position;
        at[kOneOf] = work.end();
        kept.set(kAnyOf);
    } else if (is_array(kAllOf)) {
        each(at[kAllOf]->second);
        kept.set(kAllOf);
    } else {
        picked = false;
    }
    for (Key k : {kAnyOf, kOneOf, kAllOf}) {
        if (!kept[k]) drop(k);
    }
    // The chosen combination stands in for "type", which is removed without a trace in the
    // description.
    if (picked) drop(kType);
    else kept.set(kType);
    if (is_array(kEnum)) kept.set(kEnum);
    else drop(kEnum);
    // Set without looking whether "const" is present; the count of kept members below checks that.
    kept.set(kConst);
    for (Key k : {kDescription, kTitle}) {
        if (has(k) && at[k]->second.is_string()) kept.set(k);
        else drop(k);
    }
    if (object_schema) {
        // `had_type` is the state before the drop above, so a type removed in favour of a
        // combination is not put back here.
        if (has_properties && !had_type) {
            at[kType] = work.emplace("type", "object").first;
            kept.set(kType);
        }
        if (!has_properties) at[kProperties] = work.emplace("properties", njson::object()).first;
        else if (!at[kProperties]->second.is_object()) at[kProperties]->second = njson::object();
        for (auto& [name, p] : at[kProperties]->second.get_ref<njson::object_t&>()) transform(p);
        kept.set(kProperties);
        // Whatever stood here, even `true` or a schema, becomes `false`, and object schemas
        // without the keyword get it.
        if (has(kAdditionalProperties)) at[kAdditionalProperties]->second = false;
        else at[kAdditionalProperties] = work.emplace("additionalProperties", false).first;
        kept.set(kAdditionalProperties);
        if (is_array(kRequired)) kept.set(kRequired);
        else drop(kRequired);
    }
    if (string_schema && has(kFormat) && strict_format(at[kFormat]->second)) kept.set(kFormat);
    if (array_schema) {
        if (has(kItems)) {
            transform(at[kItems]->second);
            kept.set(kItems);
        }
        if (has(kMinItems)) {
            const njson& m = at[kMinItems]->second;
            // The parser stores non-negative integers as unsigned; the signed case is for values
            // built in code. Only 0 and 1 are kept, so a "minItems" of 5 ends up as text, and so
            // does 1.0.
            const bool small = m.is_number_unsigned()  ? m.get<std::uint64_t>() <= 1
                               : m.is_number_integer() ? m.get<std::int64_t>() >= 0 && m.get<std::int64_t>() <= 1
                                                       : false;
            if (small) kept.set(kMinItems);
        }
    }
    std::size_t kept_members = 0;
    for (std::size_t k = 0; k < kKeyCount; ++k) kept_members += kept[k] && at[k] != work.end();
    // When every member present is kept there is nothing to describe, and the second walk is
    // skipped.
    if (kept_members == work.size()) return;
    std::string text;
    // Each member not kept moves into the text in key order, strings without quotes: {"type":
    // "string", "minLength": 3, "pattern": "^a"} keeps only its type and gains the description
    // "{minLength: 3, pattern: ^a}".
    for (auto it = work.begin(); it != work.end();) {
        const std::size_t k = key_of(it->first);
        if (k < kKeyCount && kept[k]) {
            ++it;
            continue;
        }
        text += text.empty() ? "{" : ", ";
        text += it->first;
        text += ": ";
        if (it->second.is_string()) text += it->second.get_ref<const std::string&>();
        else append_compact(text, it->second);
        it = work.erase(it);
    }
    if (text.empty()) return;
    text += '}';
    if (kept[kDescription]) {
        std::string& d = at[kDescription]->second.get_ref<std::string&>();
        d += "\n\n";
        d += text;
    } else {
        // The key is free here: a description that was not a string has been dropped above.
        work.emplace("description", std::move(text));
    }
}

}  // namespace

// The order matters. transform strips a schema with a "$ref" down to the reference and its
// definitions, so the root reference is inlined first; that may bring in an "allOf", which is then
// folded into the root before the rewrite.
void sanitize_strict_tool_schema(Value& schema) {
    njson& root = schema.raw();
    inline_local_root_reference(root);
    if (root.is_object()) {
        if (auto all = root.find("allOf"); all != root.end()) {
            // Taken out before merging, since the merge writes to the root while it walks this
            // list.
            njson value = std::move(*all);
            root.erase("allOf");
            njson leftover = njson::object();
            merge_root_all_of(root, value, leftover);
            // Another name unknown to kKeyNames, chosen by position in the root so that transform
            // writes it out as text.
            if (!leftover.empty()) root["rootAllOfConstraints"] = std::move(leftover);
        }
        if (!root.contains("type") && (root.contains("properties") || root.contains("$ref"))) root["type"] = "object";
    }
    transform(root);
}

void sanitize_schema(Value& schema) {
    schema::sanitize_schema(schema, schema::SanitizeOptions{false, false, true});
}

}  // namespace velmora::kiln_core::providers::anthropic
