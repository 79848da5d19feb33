/*
 * Rewrites a JSON schema tree in place so that object schemas are closed and list all their
 * properties as required. One recursive walk fixes a node first, then the schemas nested in its
 * definitions, properties, items and combinators, under the same options. Order matters: a `$ref`
 * node may end the walk early, and `oneOf` is folded before the `anyOf` branches are visited, so
 * moved branches are rewritten too.
 */
#include "kiln/core/providers/schema.hpp"

#include <nlohmann/json.hpp>

namespace velmora::kiln_core::providers::schema {
namespace {

using njson = nlohmann::json;

// A type list such as ["object", "null"] is not a string, so that node counts as an object schema
// only through `properties`.
bool is_object_schema(const njson& s) {
    auto t = s.find("type");
    return (t != s.end() && t->is_string() && t->get_ref<const std::string&>() == "object") || s.contains("properties");
}

void sanitize(njson& s, const SanitizeOptions& o) {
    if (!s.is_object()) return;
    if (o.strip_ref_siblings) {
        if (auto ref = s.find("$ref"); ref != s.end()) {
            // Built aside because `ref` points into `s`, which the assignment below replaces.
            njson only = njson::object();
            only["$ref"] = std::move(*ref);
            s = std::move(only);
            return;
        }
    }
    if (is_object_schema(s)) {
        if (o.ensure_properties && !s.contains("properties")) s["properties"] = njson::object();
        if (!s.contains("additionalProperties")) s["additionalProperties"] = false;
        if (auto p = s.find("properties"); p != s.end() && p->is_object()) {
            // Replaces a list already there: properties a and b with required [a] end with
            // required [a, b].
            njson required = njson::array();
            for (auto it = p->begin(); it != p->end(); ++it) required.push_back(it.key());
            s["required"] = std::move(required);
        }
    }
    if (o.strip_numeric_bounds) {
        auto t = s.find("type");
        if (t != s.end() && t->is_string() && (*t == "integer" || *t == "number")) {
            for (const char* k : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"}) s.erase(k);
        }
    }
    for (const char* k : {"$defs", "properties"}) {
        if (auto m = s.find(k); m != s.end() && m->is_object()) {
            for (auto& member : *m) sanitize(member, o);
        }
    }
    if (auto items = s.find("items"); items != s.end()) sanitize(*items, o);
    if (auto one = s.find("oneOf"); one != s.end()) {
        njson removed = std::move(*one);
        s.erase("oneOf");
        auto any = s.find("anyOf");
        if (any != s.end() && any->is_array()) {
            if (removed.is_array()) {
                for (auto& e : removed) any->push_back(std::move(e));
            }
        } else {
            s["anyOf"] = std::move(removed);
        }
    }
    for (const char* k : {"anyOf", "allOf"}) {
        if (auto a = s.find(k); a != s.end() && a->is_array()) {
            for (auto& e : *a) sanitize(e, o);
        }
    }
}

}  // namespace

void sanitize_schema(json::Value& schema, const SanitizeOptions& options) {
    if (schema.is_null()) return;
    sanitize(schema.raw(), options);
}

}  // namespace velmora::kiln_core::providers::schema
