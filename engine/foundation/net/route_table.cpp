/*
 * Keeps routes in registration order and finds one by a linear scan, so an index once returned by
 * add stays valid.
 */
#include "engine/foundation/net/route_table.h"

namespace player::net {

std::size_t RouteTable::add(std::string method, std::string path) {
    routes_.push_back(Route{std::move(method), std::move(path)});
    return routes_.size() - 1;
}

std::size_t RouteTable::find(std::string_view method, std::string_view path) const {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& route = routes_[i];
        if (route.method != method) continue;
        if (route.path == path || route.path == "/*") return i;
    }
    return kNoRoute;
}

}  // namespace player::net
