// Rewrites a JSON schema for vendors that check schemas strictly: object
// schemas closed with every property required, `oneOf` folded into `anyOf`.
#pragma once

#include "core/json/value.hpp"

namespace velmora::kiln_core::providers::schema {

struct SanitizeOptions {
    bool strip_ref_siblings = false;  // a `$ref` node keeps only its `$ref`
    bool ensure_properties = false;   // object schemas without `properties` get an empty one
    bool strip_numeric_bounds = false;
};

// In place; values that are not objects are left unchanged.
void sanitize_schema(json::Value& schema, const SanitizeOptions& options);

}  // namespace velmora::kiln_core::providers::schema
