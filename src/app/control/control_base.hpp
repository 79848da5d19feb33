// The generic REST controller: up to six routes of an entity ("select/{id}",
// "select_all", "insert", "insert_batch", "update", "delete/{id}") over the
// controller's entity service, each answered with the result envelope.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/control/control_component.hpp"
#include "base/service/service_base.hpp"
#include "core/shared.hpp"

namespace velmora {

// A shared row is written as its value (core/shared.hpp).

// The generic routes a controller declares.
enum CrudRoute : unsigned {
    kSelect = 1u << 0,
    kSelectAll = 1u << 1,
    kInsert = 1u << 2,
    kInsertBatch = 1u << 3,
    kUpdate = 1u << 4,
    kDelete = 1u << 5,
    kAllCrudRoutes = (1u << 6) - 1,
};

// `S` is the entity service. Every operation completes with an envelope and
// never throws: a failure of the service becomes the envelope's code.
template <class S>
class BaseControl : public Controller {
public:
    using Model = typename S::Model;
    using Row = Shared<Model>;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit BaseControl(std::shared_ptr<S> service) : service_(std::move(service)) {}

    const S& get_service() const { return *service_; }

    Task<ResultModel<std::optional<Row>>> select(std::string id) const {
        return result_of(get_service().find_by_id(std::move(id)));
    }
    Task<ResultModel<std::vector<Row>>> select_all() const { return result_of(get_service().find_all()); }
    // The text of select_all's envelope when the service gives its rows as
    // one kept text; none (the caller then answers select_all) otherwise. The
    // envelope is kept beside the rows' text it wraps, so an unchanged table
    // is answered without building or copying it again.
    Task<std::shared_ptr<const std::string>> select_all_text() const {
        if constexpr (requires { typename S::Dao; }) {
            using Base = BaseService<typename S::Dao>;
            using FindAll = Task<std::vector<Row>> (Base::*)() const;
            using FindAllJson = Task<std::shared_ptr<const std::string>> (Base::*)() const;
            // A service with a find_all of its own needs a find_all_json of its own.
            constexpr bool own_find_all = !std::is_same_v<decltype(&S::find_all), FindAll>;
            constexpr bool own_json = !std::is_same_v<decltype(&S::find_all_json), FindAllJson>;
            if constexpr (!own_find_all || own_json) {
                std::shared_ptr<const std::string> rows;
                try {
                    rows = co_await get_service().find_all_json();
                } catch (...) {
                    co_return nullptr;
                }
                if (!rows) co_return nullptr;
                {
                    std::lock_guard lock(envelope_->mutex);
                    // Held here, the rows' text cannot be freed and another made at its address.
                    if (envelope_->rows == rows) co_return envelope_->text;
                }
                constexpr std::string_view head = R"({"code":200,"message":"OK","data":)";
                auto text = std::make_shared<std::string>();
                text->reserve(head.size() + rows->size() + 1);
                *text += head;
                *text += *rows;
                *text += '}';
                std::lock_guard lock(envelope_->mutex);
                envelope_->rows = std::move(rows);
                envelope_->text = text;
                co_return text;
            }
        }
        co_return nullptr;
    }
    Task<ResultModel<Row>> insert(Model row) const { return result_of(get_service().insert(std::move(row))); }
    Task<ResultModel<std::vector<Row>>> insert_batch(std::vector<Model> rows) const {
        return result_of(get_service().insert_batch(std::move(rows)));
    }
    Task<ResultModel<Row>> update(Model row) const { return result_of(get_service().update(std::move(row))); }
    // The count of removed rows is dropped: a missing row answers the same.
    Task<ResultModel<>> delete_by_id(std::string id) const {
        try {
            co_await get_service().delete_by_id(std::move(id));
        } catch (...) {
            co_return ResultModel<>::failure(result_failure_current());
        }
        co_return ResultModel<>::ok();
    }

private:
    struct KeptEnvelope {
        std::mutex mutex;
        std::shared_ptr<const std::string> rows, text;
    };

    std::shared_ptr<S> service_;
    std::shared_ptr<KeptEnvelope> envelope_ = std::make_shared<KeptEnvelope>();
};

// Adds the declared generic routes of controller `C` to its route set; each
// handler takes the controller from the component registry by its type.
template <class C>
void crud_routes(http::RouteSet& set, unsigned routes) {
    using Model = typename C::Model;
    auto controller = [](http::Request& req) { return controller_of<C>(req); };
    if (routes & kSelect) {
        set.get("/select/{id}", http::enveloped([=](http::Request& req) {
            return controller(req)->select(std::string(req.param("id")));
        }));
    }
    if (routes & kSelectAll) {
        set.get("/select_all", [=](http::Request& req) -> boost::asio::awaitable<http::Response> {
            auto c = controller(req);
            if (auto text = co_await c->select_all_text()) co_return http::Response::json(200, std::move(text));
            co_return http::envelope(co_await c->select_all());
        });
    }
    if (routes & kInsert) {
        set.post("/insert", http::with_json<Model>([=](http::Request& req, Model row) {
            return controller(req)->insert(std::move(row));
        }));
    }
    if (routes & kInsertBatch) {
        set.post("/insert_batch", http::with_json<std::vector<Model>>([=](http::Request& req, std::vector<Model> rows) {
            return controller(req)->insert_batch(std::move(rows));
        }));
    }
    if (routes & kUpdate) {
        set.post("/update", http::with_json<Model>([=](http::Request& req, Model row) {
            return controller(req)->update(std::move(row));
        }));
    }
    if (routes & kDelete) {
        set.del("/delete/{id}", http::enveloped([=](http::Request& req) {
            return controller(req)->delete_by_id(std::string(req.param("id")));
        }));
    }
}

}  // namespace velmora

// Declares an entity controller component (phase 40) over its service, with
// the generic routes `routes` (CrudRoute bits) under `prefix` ("/<table>").
#define VELMORA_CRUD_CONTROLLER(Type, ServiceType, prefix, routes)                        \
    VELMORA_COMPONENT(Type, 450, [](::velmora::AppRegistry& app) {                        \
        return std::make_shared<Type>(app.require<ServiceType>());                         \
    });                                                                                    \
    VELMORA_ROUTES(prefix, [](::velmora::http::RouteSet& set) { ::velmora::crud_routes<Type>(set, routes); })
