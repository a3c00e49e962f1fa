#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace player {

// An owned, immutable JSON value that headers can carry without the full JSON header.
// Copies share the one value; it is never null (a default-constructed one holds JSON null).
class PrefJson {
public:
    PrefJson();
    PrefJson(nlohmann::json value);  // NOLINT: implicit, so that tables read naturally

    const nlohmann::json& get() const noexcept { return *value_; }
    const nlohmann::json& operator*() const noexcept { return *value_; }
    const nlohmann::json* operator->() const noexcept { return value_.get(); }

private:
    std::shared_ptr<const nlohmann::json> value_;
};

}  // namespace player
