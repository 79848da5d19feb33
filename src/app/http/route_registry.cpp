/*
 * Keeps one process-wide list of registered entries and builds fresh route sets from it on each
 * call.
 */
#include "app/http/route_registry.hpp"

namespace velmora::http {

RouteSet& RouteSet::add(Method method, std::string_view action, Handler handler) {
    routes_.push_back(Route{method, entity_ + std::string(action), std::move(handler)});
    return *this;
}

std::vector<RouteSetEntry>& route_set_entries() {
    // Created on first call, so a registration during static initialization finds it whatever the
    // order of the source files.
    static std::vector<RouteSetEntry> entries;
    return entries;
}

std::vector<RouteSet> registered_route_sets() {
    std::vector<RouteSet> sets;
    for (auto& entry : route_set_entries()) {
        RouteSet set(entry.entity);
        entry.build(set);
        sets.push_back(std::move(set));
    }
    return sets;
}

}  // namespace velmora::http
