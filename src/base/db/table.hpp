// The SQL side of one entity, derived from its declaration: the table, the
// bound statements and the row codec. No table has hand-written SQL.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db/sqlite.hpp"
#include "core/entity/entity.hpp"

namespace velmora::db {

namespace detail {

// A column's SQL type and its type's name in decode errors.
struct ColumnKind {
    std::string_view sql, name;
};

template <class T>
constexpr ColumnKind column_kind() {
    if constexpr (entity::is_optional_v<T>) return column_kind<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::string>) return {"varchar", "String"};
    else if constexpr (std::is_same_v<T, bool>) return {"boolean", "bool"};
    else if constexpr (std::is_same_v<T, std::int8_t>) return {"tinyint", "i8"};
    else if constexpr (std::is_same_v<T, std::int16_t>) return {"smallint", "i16"};
    else if constexpr (std::is_same_v<T, std::int32_t>) return {"integer", "i32"};
    else if constexpr (std::is_same_v<T, std::int64_t>) return {"bigint", "i64"};
    else if constexpr (std::is_same_v<T, std::uint32_t>) return {"integer unsigned", "u32"};
    else if constexpr (std::is_same_v<T, double>) return {"double", "f64"};
    else if constexpr (std::is_same_v<T, std::uint16_t>) return {"smallint unsigned", "u16"};
    // TEXT affinity, so SQLite never turns a JSON text into a number.
    else if constexpr (std::is_same_v<T, nlohmann::json>) return {"json_text", "Json"};
    else static_assert(sizeof(T) == 0, "no column type for this field type");
}

// A row's text field: the row outlives the step of the statement it is bound to.
inline void bind_value(Statement& st, int i, const std::string& v) { st.bind_borrowed(i, v); }
inline void bind_value(Statement& st, int i, const nlohmann::json& v) { st.bind(i, v.dump()); }
inline void bind_value(Statement& st, int i, bool v) { st.bind(i, std::int64_t(v ? 1 : 0)); }
inline void bind_value(Statement& st, int i, double v) { st.bind(i, v); }
template <class T>
    requires std::is_integral_v<T>
void bind_value(Statement& st, int i, T v) {
    st.bind(i, static_cast<std::int64_t>(v));
}
template <class T>
void bind_value(Statement& st, int i, const std::optional<T>& v) {
    if (v) bind_value(st, i, *v);
    else st.bind_null(i);
}

[[noreturn]] void decode_failure(std::string_view table, std::string_view column, std::string_view what);
std::string_view type_label(ColumnType t);

template <class T>
void read_value(const Statement& st, int i, std::string_view table, std::string_view column, T& out) {
    auto type = st.column_type(i);
    if constexpr (entity::is_optional_v<T>) {
        if (type == ColumnType::Null) {
            out.reset();
            return;
        }
        typename T::value_type v{};
        read_value(st, i, table, column, v);
        out = std::move(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (type != ColumnType::Text) decode_failure(table, column, std::string("expected String, found ") + std::string(type_label(type)));
        out.assign(st.column_text(i));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        if (type != ColumnType::Text) decode_failure(table, column, std::string("expected Json, found ") + std::string(type_label(type)));
        out = nlohmann::json::parse(st.column_text(i), nullptr, false);
        if (out.is_discarded()) decode_failure(table, column, "invalid JSON text");
    } else if constexpr (std::is_same_v<T, double>) {
        // REAL affinity stores whole numbers as integers; both read as a number.
        if (type != ColumnType::Float && type != ColumnType::Integer)
            decode_failure(table, column, std::string("expected f64, found ") + std::string(type_label(type)));
        out = st.column_double(i);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (type != ColumnType::Integer) decode_failure(table, column, std::string("expected bool, found ") + std::string(type_label(type)));
        out = st.column_int(i) != 0;
    } else {
        static_assert(std::is_integral_v<T>);
        if (type != ColumnType::Integer)
            decode_failure(table, column, std::string("expected ") + std::string(column_kind<T>().name) + ", found " + std::string(type_label(type)));
        auto v = st.column_int(i);
        if (v < std::numeric_limits<T>::min() || v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            decode_failure(table, column, std::to_string(v) + " out of range for " + std::string(column_kind<T>().name));
        out = static_cast<T>(v);
    }
}

}  // namespace detail

template <entity::Entity M>
class Table {
public:
    static constexpr std::string_view name = M::table;

    static constexpr std::size_t column_count() {
        std::size_t n = 0;
        for (auto& o : M::field_opts)
            if (!o.memory) ++n;
        return n;
    }

    // Calls `f(descriptor, index)` for every stored field in declaration
    // order; memory-only fields have no column.
    template <class F>
    static void for_each_column(F&& f) {
        entity::for_each_field<M>([&](auto d, auto I) {
            if constexpr (!entity::opts_of<M, decltype(I)::value>.memory) f(d, I);
        });
    }

    // The pieces `piece(descriptor, index)` gives for the columns, joined by
    // ", "; a column whose piece is empty is left out.
    template <class F>
    static std::string join_columns(F&& piece) {
        std::string s;
        for_each_column([&](auto d, auto I) {
            const std::string p = piece(d, I);
            if (p.empty()) return;
            if (!s.empty()) s += ", ";
            s += p;
        });
        return s;
    }

    // Column names in declaration order, memory-only fields left out.
    static const std::vector<std::string_view>& columns() {
        static const std::vector<std::string_view> cols = [] {
            std::vector<std::string_view> out;
            for_each_column([&](auto d, auto) { out.emplace_back(d.name); });
            return out;
        }();
        return cols;
    }

    static const std::string& create_sql() {
        static const std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(name) + " (" +
                                       join_columns([](auto d, auto I) {
                                           constexpr auto o = entity::opts_of<M, decltype(I)::value>;
                                           using T = std::remove_cvref_t<decltype(std::declval<M&>().*d.pointer)>;
                                           std::string s = quote_ident(d.name);
                                           s += ' ';
                                           s += detail::column_kind<T>().sql;
                                           if constexpr (!entity::is_optional_v<T>) s += " NOT NULL";
                                           if (std::string_view(d.name) == "id") s += " PRIMARY KEY";
                                           if constexpr (o.db_default != nullptr) {
                                               s += " DEFAULT ";
                                               s += o.db_default;
                                           }
                                           return s;
                                       }) +
                                       ")";
        return sql;
    }

    static const std::string& column_list() {
        static const std::string list = join_columns([](auto d, auto) { return quote_ident(d.name); });
        return list;
    }

    static const std::string& select_sql() {
        static const std::string sql = "SELECT " + column_list() + " FROM " + quote_ident(name);
        return sql;
    }
    static const std::string& select_by_id_sql() {
        static const std::string sql = select_sql() + " WHERE \"id\" = ?1 LIMIT 1";
        return sql;
    }
    static const std::string& insert_row_sql() {
        static const std::string sql = insert_many_sql(1);
        return sql;
    }
    static const std::string& insert_sql() {
        static const std::string sql = insert_row_sql() + " RETURNING " + column_list();
        return sql;
    }
    static std::string insert_many_sql(std::size_t rows) {
        const std::string tuple = "(" + join_columns([](auto, auto) { return std::string("?"); }) + ")";
        std::string s = "INSERT INTO " + quote_ident(name) + " (" + column_list() + ") VALUES ";
        s.reserve(s.size() + rows * (tuple.size() + 2));
        for (std::size_t r = 0; r < rows; ++r) {
            if (r) s += ", ";
            s += tuple;
        }
        return s;
    }
    // Every column but `id` is written; `id` is the condition (bound last).
    static const std::string& update_sql() {
        static const std::string sql =
            "UPDATE " + quote_ident(name) + " SET " + join_columns([](auto d, auto) {
                return std::string_view(d.name) == "id" ? std::string() : quote_ident(d.name) + " = ?";
            }) + " WHERE \"id\" = ? RETURNING " + column_list();
        return sql;
    }
    // An insert that, when the id is stored already, writes every other column over that row.
    static const std::string& upsert_sql() {
        static const std::string sql = insert_row_sql() + " ON CONFLICT(\"id\") DO UPDATE SET " +
                                       join_columns([](auto d, auto) {
                                           if (std::string_view(d.name) == "id") return std::string();
                                           return quote_ident(d.name) + " = excluded." + quote_ident(d.name);
                                       });
        return sql;
    }
    static const std::string& delete_sql() {
        static const std::string sql = "DELETE FROM " + quote_ident(name) + " WHERE \"id\" = ?1";
        return sql;
    }
    static std::string create_index_sql(std::string_view index, std::string_view column) {
        return "CREATE INDEX IF NOT EXISTS " + quote_ident(index) + " ON " + quote_ident(name) + " (" +
               quote_ident(column) + ")";
    }

    // Binds every column of `row` from parameter `first` on; gives the next index.
    static int bind_row(Statement& st, const M& row, int first = 1) {
        for_each_column([&](auto d, auto) { detail::bind_value(st, first++, row.*d.pointer); });
        return first;
    }

    static void bind_update(Statement& st, const M& row) {
        int i = 1;
        for_each_column([&](auto d, auto) {
            if (std::string_view(d.name) != "id") detail::bind_value(st, i++, row.*d.pointer);
        });
        st.bind(i, row.id);
    }

    // Decodes the current result row (columns in `columns()` order). A NULL in
    // a NOT NULL field, a value of another type or out of range fails the row.
    static M read_row(const Statement& st) {
        M row{};
        int i = 0;
        for_each_column([&](auto d, auto) { detail::read_value(st, i++, name, d.name, row.*d.pointer); });
        return row;
    }

    // The row a bound statement's RETURNING clause gives; `none` is the error
    // when it gives none.
    static M returned_row(Statement& st, const char* none) {
        if (!st.step()) throw Error(none);
        M stored = read_row(st);
        while (st.step()) {
        }
        return stored;
    }

    static void create(Connection& conn) { conn.exec(create_sql()); }

    static std::vector<M> select_all(Connection& conn) {
        auto st = conn.cached(select_sql());
        std::vector<M> rows;
        while (st->step()) rows.push_back(read_row(*st));
        return rows;
    }

    // The largest rowid, 0 for an empty table: where a read in parts splits it.
    static std::int64_t max_rowid(Connection& conn) {
        static const std::string sql = "SELECT coalesce(max(rowid), 0) FROM " + quote_ident(name);
        auto st = conn.cached(sql);
        return st->step() ? st->column_int(0) : 0;
    }

    // The rows whose rowid lies in [from, to], in the order select_all gives them.
    static std::vector<M> select_range(Connection& conn, std::int64_t from, std::int64_t to) {
        static const std::string sql = select_sql() + " WHERE rowid BETWEEN ?1 AND ?2";
        auto st = conn.cached(sql);
        st->bind(1, from);
        st->bind(2, to);
        std::vector<M> rows;
        while (st->step()) rows.push_back(read_row(*st));
        return rows;
    }

    static std::optional<M> select_by_id(Connection& conn, std::string_view id) {
        auto st = conn.cached(select_by_id_sql());
        st->bind(1, id);
        if (!st->step()) return std::nullopt;
        return read_row(*st);
    }

    // The row as the table holds it after the insert.
    static M insert(Connection& conn, const M& row) {
        auto st = conn.cached(insert_sql());
        bind_row(*st, row);
        return returned_row(*st, "insert returned no row");
    }

    // All rows or none: run it inside a transaction. The list is held to what
    // one statement may bind (rows times columns at most kMaxVariables), so a
    // larger list fails whole, as a single statement would; the rows go
    // through one prepared single-row statement.
    static void insert_many(Connection& conn, const std::vector<M>& rows) {
        if (rows.size() > static_cast<std::size_t>(kMaxVariables) / column_count()) throw Error("too many SQL variables");
        auto st = conn.cached(insert_row_sql());
        for (auto& r : rows) {
            bind_row(*st, r);
            while (st->step()) {
            }
            st->reset();
        }
    }

    // The row as the table holds it after the update; "None of the records are
    // updated" when no row has the id.
    static M update(Connection& conn, const M& row) {
        auto st = conn.cached(update_sql());
        bind_update(*st, row);
        return returned_row(*st, "None of the records are updated");
    }

    static std::uint64_t delete_by_id(Connection& conn, std::string_view id) {
        auto st = conn.cached(delete_sql());
        st->bind(1, id);
        while (st->step()) {
        }
        return static_cast<std::uint64_t>(conn.changes());
    }
};

}  // namespace velmora::db
