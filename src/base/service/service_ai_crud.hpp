// The assistant's entity access: the contract that exposes one table to the
// entity tools, the registry of exposed tables (wired once at start-up, by
// entity name), paging, and the helpers that apply the assistant's rows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/preprocessor/punctuation/remove_parens.hpp>

#include "base/service/wired_list.hpp"
#include "core/error.hpp"

namespace velmora {

// One field of an entity as the assistant sees it.
struct AiFieldMeta {
    bool hidden;           // a secret: never shown
    std::string_view ty;   // declared type ("Option < String >")
    std::string_view name; // declared name ("r#type" for a type column)
};

class AiCrud {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Json = nlohmann::json;

    virtual ~AiCrud() = default;
    virtual std::string_view entity() const = 0;
    // The code of the entity-changed event sent after a successful write.
    virtual std::int32_t notify_entity_type() const = 0;
    virtual std::span<const AiFieldMeta> fields() const = 0;
    virtual Task<Json> get(std::string id) const = 0;
    virtual Task<Json> insert(Json row) const = 0;
    virtual Task<Json> update(Json row) const = 0;
    virtual Task<Json> remove(std::string id) const = 0;  // the contract's `delete`
    virtual Task<Json> insert_many(std::vector<Json> rows) const = 0;
    virtual Task<Json> delete_many(std::vector<std::string> ids) const = 0;
    virtual Task<Json> list(std::uint64_t offset, std::uint64_t limit, std::optional<std::string> query) const = 0;
};

// A registration: the implementing service, or none when it is not built.
using AiCrudEntry = std::shared_ptr<AiCrud> (*)(AppRegistry&);
std::vector<AiCrudEntry>& ai_crud_entries();

namespace service_ai_crud {

using Handlers = std::vector<std::shared_ptr<AiCrud>>;

// The implementers, once. Faults are fatal: "ai crud service missing",
// "duplicate ai crud entity {}", "ai crud already wired".
class AiCrudRegistry {
public:
    void wire(AppRegistry& app, const std::vector<AiCrudEntry>& entries);
    // The implementer of a table by its (trimmed) name; throws Error.
    std::shared_ptr<AiCrud> handler(std::string_view entity) const;
    // A page of {"entity", "fields"} summaries, in registry order.
    nlohmann::json page_entities(std::uint64_t offset, std::uint64_t limit, const std::optional<std::string>& query) const;
    const Handlers& handlers() const;

private:
    const Handlers& wired() const;
    WiredList<AiCrud> handlers_;
};

// The process-wide registry, from every static registration.
void wire(AppRegistry& app);
std::shared_ptr<AiCrud> handler(std::string_view entity);
nlohmann::json page_entities(std::uint64_t offset, std::uint64_t limit, const std::optional<std::string>& query);

// {"limit","offset","rows","total"}: rows sorted by text id, filtered by any
// query term, then one page of at most 20.
nlohmann::json page_values(std::vector<nlohmann::json> rows, std::uint64_t offset, std::uint64_t limit,
                           const std::optional<std::string>& query);

// Applies a partial row to the current one; a null under a `keep_if_null`
// name leaves the current value.
nlohmann::json merge_row(nlohmann::json current, nlohmann::json patch, std::span<const std::string> keep_if_null);

// Takes a member out of the row: its trimmed text, none when absent, null or blank.
std::optional<std::string> take_optional_string(nlohmann::json& row, std::string_view member);

}  // namespace service_ai_crud

// The generic assistant access to the table of service `S` (a BaseService),
// through the service's own operations (base/service/ai_crud_service.hpp).
template <class S, std::int32_t Notify>
class AiCrudOver : public AiCrud {
public:
    using Model = typename S::Model;

    explicit AiCrudOver(std::shared_ptr<const S> service) : service_(std::move(service)) {}

    std::string_view entity() const override { return Model::table; }
    std::int32_t notify_entity_type() const override { return Notify; }
    std::span<const AiFieldMeta> fields() const override;
    Task<Json> get(std::string id) const override;
    Task<Json> insert(Json row) const override;
    Task<Json> update(Json row) const override;
    Task<Json> remove(std::string id) const override;
    Task<Json> insert_many(std::vector<Json> rows) const override;
    Task<Json> delete_many(std::vector<std::string> ids) const override;
    Task<Json> list(std::uint64_t offset, std::uint64_t limit, std::optional<std::string> query) const override;

protected:
    const S& service() const { return *service_; }
    static Error not_found(const std::string& id);
    // A row from the assistant, read with the reader's bare messages.
    static Model read(const Json& row);
    // The stored row with the assistant's partial row applied; hidden
    // secrets that it left null or out keep their stored values.
    static Model merged(const Model& stored, Json row);

private:
    std::shared_ptr<const S> service_;
};

}  // namespace velmora

// Exposes the table of entity service `Service` to the assistant with the
// generic access and the entity-changed code `notify` (in the service's .cpp,
// after base/service/ai_crud_service.hpp).
#define VELMORA_AI_CRUD_OVER(Service, notify) VELMORA_AI_CRUD_ADAPTER(Service, (::velmora::AiCrudOver<Service, notify>))

// The same with an adapter type of the service's own, built over the service.
#define VELMORA_AI_CRUD_ADAPTER(Service, Adapter)                                               \
    static const bool VELMORA_CAT(velmora_ai_crud_, __COUNTER__) = [] {                           \
        ::velmora::ai_crud_entries().push_back([](::velmora::AppRegistry& app) -> std::shared_ptr<::velmora::AiCrud> { \
            auto service = app.get<Service>();                                                  \
            if (!service) return nullptr;                                                       \
            return std::make_shared<BOOST_PP_REMOVE_PARENS(Adapter)>(std::move(service));       \
        });                                                                                     \
        return true;                                                                            \
    }()
