#include "base/db/table.hpp"

namespace velmora::db::detail {

void decode_failure(std::string_view table, std::string_view column, std::string_view what) {
    throw Error("error occurred while decoding column \"" + std::string(column) + "\" of table \"" +
                std::string(table) + "\": " + std::string(what));
}

std::string_view type_label(ColumnType t) {
    switch (t) {
        case ColumnType::Integer: return "integer";
        case ColumnType::Float: return "real";
        case ColumnType::Text: return "text";
        case ColumnType::Blob: return "blob";
        case ColumnType::Null: return "NULL";
    }
    return "unknown";
}

}  // namespace velmora::db::detail
