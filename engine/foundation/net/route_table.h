#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace player::net {

// Which route answers a request: the first one registered whose method matches and whose
// path is the request path byte for byte, or is "/*" (any path). There are no parameters:
// a segment such as "/:/timeline" is literal text.
class RouteTable {
public:
    static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

    // Returns the route's index, counting from 0 in registration order.
    std::size_t add(std::string method, std::string path);
    std::size_t find(std::string_view method, std::string_view path) const;
    std::size_t size() const { return routes_.size(); }

private:
    struct Route {
        std::string method;
        std::string path;
    };
    std::vector<Route> routes_;
};

}  // namespace player::net
