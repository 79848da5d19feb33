// The assistant's view of an entity, derived from its declaration: the field
// descriptors, the row form with secrets hidden, and the bodies of the
// generic `AiCrud` over the entity service. Include it in the exposing
// service's .cpp, which registers the access:
//   VELMORA_AI_CRUD_OVER(SnippetService, 16);
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "base/service/service_ai_crud.hpp"
#include "core/entity/sensitive.hpp"
#include "core/json/codec.hpp"

namespace velmora::service_ai_crud {

namespace detail {

// "job_device_2_indicator" -> "JobDevice2Indicator": an entity named as a type.
std::string camel_case(std::string_view table);
// A declared name as the assistant's descriptors write it ("r#type").
std::string field_name(std::string_view name);

// The texts are formatted: a literal + a new string makes gcc 12 at -O3 warn
// falsely in that operator's insert at the front.
template <class T>
struct TypeText {
    static std::string get() {
        if constexpr (std::is_same_v<T, std::string>) return "String";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_integral_v<T>)
            return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
        else if constexpr (std::is_same_v<T, double>) return "f64";
        else if constexpr (std::is_same_v<T, float>) return "f32";
        else if constexpr (std::is_same_v<T, nlohmann::json>) return "JsonValue";
        else if constexpr (entity::Entity<T>) return camel_case(T::table);
        else static_assert(sizeof(T) == 0, "no type text for this field type");
    }
};
template <class T>
struct TypeText<std::optional<T>> {
    static std::string get() { return fmt::format("Option < {} >", TypeText<T>::get()); }
};
template <class T>
struct TypeText<std::vector<T>> {
    static std::string get() { return fmt::format("Vec < {} >", TypeText<T>::get()); }
};

}  // namespace detail

// A secret is hidden, except a terminal base, which the assistant sees
// without its password (the row's `for_ai` copy).
template <class M, std::size_t I, class T>
constexpr bool hidden_field() {
    return entity::opts_of<M, I>.secret && !std::is_same_v<T, nlohmann::json>;
}

// One descriptor per declared field, in declared order.
template <entity::Entity M>
std::span<const AiFieldMeta> field_metas() {
    struct Table {
        std::vector<std::string> texts;
        std::vector<AiFieldMeta> metas;
        Table() {
            texts.reserve(2 * entity::field_count<M>);
            entity::for_each_field<M>([&](auto d, auto I) {
                using T = std::remove_cvref_t<decltype(std::declval<M&>().*d.pointer)>;
                texts.push_back(detail::TypeText<T>::get());
                texts.push_back(detail::field_name(d.name));
                metas.push_back({hidden_field<M, decltype(I)::value, T>(), texts[texts.size() - 2], texts.back()});
            });
        }
    };
    static const Table table;
    return table.metas;
}

// The JSON member names of the hidden fields.
template <entity::Entity M>
const std::vector<std::string>& hidden_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        entity::for_each_field<M>([&](auto d, auto I) {
            using T = std::remove_cvref_t<decltype(std::declval<M&>().*d.pointer)>;
            if constexpr (hidden_field<M, decltype(I)::value, T>()) out.emplace_back(d.name);
        });
        return out;
    }();
    return names;
}

// The row as the assistant sees it: its JSON form (of the `for_ai` copy when
// the entity has secrets) with every hidden member null.
template <entity::Entity M>
nlohmann::json to_ai_row(M row) {
    if constexpr (entity::has_secret<M>()) row = entity::for_ai(std::move(row));
    nlohmann::json value = std::move(json::to_value(row).raw());
    if (value.is_object()) {
        for (const auto& name : hidden_names<M>()) value[name] = nullptr;
    }
    return value;
}

// Puts back, at any depth, the stored secrets that the assistant's row could
// not show: where `shown` has null or nothing but `stored` has a value, a null
// or missing member of `merged` takes the stored value.
void keep_hidden_secrets(nlohmann::json& merged, const nlohmann::json& stored, const nlohmann::json& shown);

}  // namespace velmora::service_ai_crud

namespace velmora {

#define VELMORA_AI_CRUD_OVER_T template <class S, std::int32_t Notify>

VELMORA_AI_CRUD_OVER_T
std::span<const AiFieldMeta> AiCrudOver<S, Notify>::fields() const {
    return service_ai_crud::field_metas<Model>();
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::get(std::string id) const -> Task<Json> {
    auto row = co_await service().find_by_id(id);
    if (!row) throw not_found(id);
    co_return service_ai_crud::to_ai_row(row->get());
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::insert(Json row) const -> Task<Json> {
    auto stored = co_await service().insert(read(row));
    co_return service_ai_crud::to_ai_row(stored.get());
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::update(Json row) const -> Task<Json> {
    auto id = row.is_object() ? row.find("id") : row.end();
    if (!row.is_object() || id == row.end() || !id->is_string())
        throw Error(std::string(Model::table) + " update requires id");
    const std::string key = id->template get<std::string>();
    auto current = co_await service().find_by_id(key);
    if (!current) throw not_found(key);
    auto written = co_await service().update(merged(current->get(), std::move(row)));
    co_return service_ai_crud::to_ai_row(written.get());
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::merged(const Model& stored, Json row) -> Model {
    Json full = std::move(json::to_value(stored).raw());
    Json shown = service_ai_crud::to_ai_row(stored);
    Json out = service_ai_crud::merge_row(full, std::move(row), service_ai_crud::hidden_names<Model>());
    service_ai_crud::keep_hidden_secrets(out, full, shown);
    return read(out);
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::remove(std::string id) const -> Task<Json> {
    auto deleted = co_await service().delete_by_id(id);
    if (deleted == 0) throw not_found(id);
    co_return Json{{"deleted", deleted}};
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::insert_many(std::vector<Json> rows) const -> Task<Json> {
    if (rows.empty()) throw Error(std::string(Model::table) + " insert rows is empty");
    std::vector<Model> models;
    models.reserve(rows.size());
    for (const auto& row : rows) models.push_back(read(row));
    auto stored = co_await service().insert_batch(std::move(models));
    auto ids = Json::array();
    for (const auto& handle : stored) {
        auto id = entity::get_id(*handle.read());
        if (!id) throw Error(std::string(Model::table) + " insert got empty id");
        ids.push_back(std::move(*id));
    }
    const auto inserted = ids.size();
    co_return Json{{"ids", std::move(ids)}, {"inserted", inserted}};
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::delete_many(std::vector<std::string> ids) const -> Task<Json> {
    if (ids.empty()) throw Error(std::string(Model::table) + " delete ids is empty");
    std::uint64_t total = 0;
    for (auto& id : ids) {
        auto deleted = co_await service().delete_by_id(id);
        if (deleted == 0) throw not_found(id);
        total += deleted;
    }
    co_return Json{{"deleted", total}};
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::list(std::uint64_t offset, std::uint64_t limit,
                                         std::optional<std::string> query) const -> Task<Json> {
    std::vector<Json> rows;
    for (const auto& row : co_await service().find_all()) rows.push_back(service_ai_crud::to_ai_row(row.get()));
    co_return service_ai_crud::page_values(std::move(rows), offset, limit, query);
}

VELMORA_AI_CRUD_OVER_T
Error AiCrudOver<S, Notify>::not_found(const std::string& id) {
    return Error(fmt::format("{} not found: {}", Model::table, id));
}

VELMORA_AI_CRUD_OVER_T
auto AiCrudOver<S, Notify>::read(const Json& row) -> Model {
    auto model = json::from_value<Model>(json::Value(row));
    // What only the user's own saves may set, the service clears here.
    if constexpr (requires { S::written_by_assistant(model); }) S::written_by_assistant(model);
    return model;
}

#undef VELMORA_AI_CRUD_OVER_T

}  // namespace velmora
