// The strict tool schema dialect: a schema is rewritten into the keywords the
// strict mode accepts, and every keyword it cannot keep is shown to the model
// as text in the schema's description instead of being lost.
#include <nlohmann/json.hpp>
#include <set>

#include "kiln/core/providers/anthropic/completion.hpp"
#include "kiln/core/providers/schema.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

using njson = nlohmann::json;

njson merge_document_definitions(njson outer, njson inner) {
    if (!outer.is_object() || !inner.is_object()) return outer;
    for (auto it = outer.begin(); it != outer.end(); ++it) inner[it.key()] = std::move(it.value());
    return inner;
}

void merge_root_all_of(njson& root, const njson& all_of, njson& leftover);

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
            leftover[k] = v;
        } else if (k == "required" && v.is_array()) {
            if (!target.contains("required")) target["required"] = njson::array();
            njson& req = target["required"];
            if (!req.is_array()) continue;
            for (const auto& item : v) {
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
    if (!leftover.empty()) target["rootRefSiblingConstraints"] = std::move(leftover);
}

void inline_local_root_reference(njson& root) {
    std::set<std::string> seen;
    while (root.is_object()) {
        auto ref = root.find("$ref");
        if (ref == root.end() || !ref->is_string()) return;
        const std::string text = ref->get<std::string>();
        if (text.empty() || text.front() != '#') return;
        if (!seen.insert(text).second) return;
        njson target;
        try {
            const njson::json_pointer pointer(text.substr(1));
            if (!root.contains(pointer)) return;
            target = root.at(pointer);
        } catch (const std::exception&) {
            return;
        }
        if (!target.is_object()) return;
        njson siblings = std::move(root);
        siblings.erase("$ref");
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
        if (m.contains("$ref")) {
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
        }
        merge_root_reference_siblings(root, m);
    }
    if (!aside.empty()) leftover["allOf"] = std::move(aside);
}

bool type_is(const njson& type, std::string_view name) {
    if (type.is_string()) return type.get_ref<const std::string&>() == name;
    if (type.is_array()) {
        for (const auto& t : type) {
            if (t.is_string() && t.get_ref<const std::string&>() == name) return true;
        }
    }
    return false;
}

njson transform(njson work) {
    if (!work.is_object()) return work;
    const bool had_type = work.contains("type");
    const bool has_properties = work.contains("properties");
    njson out = njson::object();
    for (const char* defs : {"$defs", "definitions"}) {
        auto d = work.find(defs);
        if (d == work.end() || !d->is_object()) continue;
        for (auto it = d->begin(); it != d->end(); ++it) it.value() = transform(std::move(it.value()));
        out[defs] = std::move(*d);
        work.erase(defs);
    }
    if (auto ref = work.find("$ref"); ref != work.end()) {
        out["$ref"] = *ref;
        return out;
    }
    njson type;
    if (auto t = work.find("type"); t != work.end()) type = std::move(*t);
    auto members = [&](const char* k) {
        njson list = njson::array();
        for (auto& m : work[k]) list.push_back(transform(std::move(m)));
        return list;
    };
    bool picked = true;
    if (work.contains("anyOf") && work["anyOf"].is_array()) out["anyOf"] = members("anyOf");
    else if (work.contains("oneOf") && work["oneOf"].is_array()) out["anyOf"] = members("oneOf");
    else if (work.contains("allOf") && work["allOf"].is_array()) out["allOf"] = members("allOf");
    else picked = false;
    for (const char* k : {"type", "anyOf", "oneOf", "allOf"}) work.erase(k);
    if (!picked && had_type) out["type"] = type;
    if (auto e = work.find("enum"); e != work.end()) {
        if (e->is_array()) out["enum"] = *e;
        work.erase("enum");
    }
    if (auto c = work.find("const"); c != work.end()) {
        out["const"] = *c;
        work.erase("const");
    }
    for (const char* k : {"description", "title"}) {
        auto v = work.find(k);
        if (v == work.end()) continue;
        if (v->is_string()) out[k] = *v;
        work.erase(k);
    }
    if (has_properties || type_is(type, "object")) {
        if (has_properties && !had_type) out["type"] = "object";
        njson props = njson::object();
        if (auto p = work.find("properties"); p != work.end() && p->is_object()) {
            for (auto it = p->begin(); it != p->end(); ++it) it.value() = transform(std::move(it.value()));
            props = std::move(*p);
        }
        out["properties"] = std::move(props);
        work.erase("properties");
        work.erase("additionalProperties");
        out["additionalProperties"] = false;
        if (auto r = work.find("required"); r != work.end()) {
            if (r->is_array()) out["required"] = *r;
            work.erase("required");
        }
    }
    if (type_is(type, "string")) {
        static const std::set<std::string> formats = {"date-time", "time",     "date", "duration", "email",
                                                      "hostname",  "uri",      "ipv4", "ipv6",     "uuid"};
        if (auto f = work.find("format"); f != work.end() && f->is_string() && formats.contains(f->get_ref<const std::string&>())) {
            out["format"] = *f;
            work.erase("format");
        }
    }
    if (type_is(type, "array")) {
        if (auto items = work.find("items"); items != work.end()) {
            out["items"] = transform(std::move(*items));
            work.erase("items");
        }
        if (auto m = work.find("minItems"); m != work.end() && m->is_number_integer() && !m->is_number_float()) {
            const bool small = m->is_number_unsigned() ? m->get<std::uint64_t>() <= 1
                                                       : m->get<std::int64_t>() >= 0 && m->get<std::int64_t>() <= 1;
            if (small) {
                out["minItems"] = *m;
                work.erase("minItems");
            }
        }
    }
    if (!work.empty()) {
        std::string text = "{";
        bool first = true;
        for (auto it = work.begin(); it != work.end(); ++it) {
            if (!first) text += ", ";
            first = false;
            text += it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump());
        }
        text += "}";
        auto d = out.find("description");
        if (d != out.end()) *d = d->get<std::string>() + "\n\n" + text;
        else out["description"] = std::move(text);
    }
    return out;
}

}  // namespace

void sanitize_strict_tool_schema(Value& schema) {
    njson& root = schema.raw();
    inline_local_root_reference(root);
    if (root.is_object()) {
        if (auto all = root.find("allOf"); all != root.end()) {
            njson value = std::move(*all);
            root.erase("allOf");
            njson leftover = njson::object();
            merge_root_all_of(root, value, leftover);
            if (!leftover.empty()) root["rootAllOfConstraints"] = std::move(leftover);
        }
        if (!root.contains("type") && (root.contains("properties") || root.contains("$ref"))) root["type"] = "object";
    }
    root = transform(std::move(root));
}

void sanitize_schema(Value& schema) {
    schema::sanitize_schema(schema, schema::SanitizeOptions{false, false, true});
}

}  // namespace velmora::kiln_core::providers::anthropic
