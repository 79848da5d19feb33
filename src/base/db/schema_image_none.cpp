#include "base/db/schema_image.hpp"

namespace velmora::db {

// The program's build links the image it made over this one.
[[gnu::weak]] const SchemaImage* built_schema_image() { return nullptr; }

}  // namespace velmora::db
