/*
 * Converts the mesh records to JSON and back. The writers nest as the records do: a node state
 * embeds its capabilities and its equalizer, which in turn embeds its bands. The readers follow
 * the same nesting and rest on two kinds of member access: the number, boolean and string readers
 * throw on a present value of the wrong type, while safeString quietly gives its fallback. No
 * state is kept between calls, so a throw discards only a half-filled local record.
 */
#include "engine/mesh/mesh_records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/mesh/normalize_address.h"

namespace quorvane {

using nlohmann::json;

namespace {

// Uses the JSON library's id for a type mismatch, 302, so one handler for type_error covers these
// checks and the library's own.
[[noreturn]] void typeError(const json& value, const char* what) {
    throw json::type_error::create(302, what, &value);
}

// Null for a missing key and for a non-object alike. An explicit JSON null counts as present, so
// {"volume": null} makes readInt32 throw instead of giving the fallback. The pointer refers into
// the object and must not outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Integer from a JSON number or boolean within [lo, hi]. Doubles are truncated toward zero;
// a double out of range must never reach a cast (that would be undefined behaviour).
template <typename T>
T toInteger(const json& value, long double lo, long double hi) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the signed test, which the library also answers with true for unsigned
    // values: 18446744073709551615 read as a signed integer would turn into -1. The lower bound
    // needs no check here because both callers pass zero or less.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (static_cast<long double>(v) > hi) typeError(value, "number out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (static_cast<long double>(v) < lo || static_cast<long double>(v) > hi)
            typeError(value, "number out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        // Truncated before the range check, so 2147483647.9 still fits a 32-bit field, and -0.5
        // becomes zero for an unsigned one.
        long double v = std::trunc(static_cast<long double>(value.get<double>()));
        // Written as a negation so that NaN, which fails both comparisons, is refused too.
        if (!(v >= lo && v <= hi)) typeError(value, "number out of range");
        return static_cast<T>(v);
    }
    typeError(value, "type must be number");
}

// Integers are accepted and widened, but a boolean is refused here, unlike in toInteger.
double toNumber(const json& value) {
    if (!value.is_number()) typeError(value, "type must be number");
    return value.get<double>();
}

}  // namespace

std::int32_t readInt32(const json& object, const char* key, std::int32_t fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    return toInteger<std::int32_t>(*value, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
}

std::uint64_t readUint64(const json& object, const char* key, std::uint64_t fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    return toInteger<std::uint64_t>(
        *value, 0.0L, static_cast<long double>(std::numeric_limits<std::uint64_t>::max()));
}

double readNumber(const json& object, const char* key, double fallback) {
    const json* value = member(object, key);
    return value == nullptr ? fallback : toNumber(*value);
}

bool readBool(const json& object, const char* key, bool fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) typeError(*value, "type must be boolean");
    return value->get<bool>();
}

std::string readString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) typeError(*value, "type must be string");
    return value->get<std::string>();
}

std::vector<std::string> readStringList(const json& object, const char* key) {
    std::vector<std::string> out;
    const json* value = member(object, key);
    // A member that is not an array is treated like a missing one, so a caller cannot tell either
    // from an empty list.
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& element : *value)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

json toJson(const EqualizerBand& band) {
    json out = json::object();
    out["filterType"] = band.filterType;
    out["frequency"] = band.frequency;
    out["gain"] = band.gain;
    out["q"] = band.q;
    return out;
}

json toJson(const EqualizerState& equalizer) {
    json bands = json::array();
    for (const auto& band : equalizer.bands) bands.push_back(toJson(band));
    json out = json::object();
    out["bands"] = std::move(bands);
    out["enabled"] = equalizer.enabled;
    out["gain"] = equalizer.gain;
    return out;
}

json toJson(const NodeCapabilities& capabilities) {
    if (!capabilities.sinkOnly && !capabilities.hasEqualizer) return nullptr;
    json out = json::object();
    // Only flags that are set are written; capabilitiesFromJson reads an absent one as false.
    if (capabilities.hasEqualizer) out["hasEqualizer"] = true;
    if (capabilities.sinkOnly) out["sinkOnly"] = true;
    return out;
}

json toJson(const NodeState& state) {
    json out = json::object();
    // May be null, which is written and not left out; nodeStateFromJson takes it as no
    // capabilities.
    out["capabilities"] = toJson(state.capabilities);
    out["equalizer"] = toJson(state.equalizer);
    if (!state.source.empty()) out["source"] = state.source;
    if (!state.version.empty()) out["version"] = state.version;
    out["volume"] = state.volume;
    return out;
}

json toJson(const Address& address) {
    // Each inner pair begins with a string, which is what makes the library build an object here
    // and not an array of arrays.
    return json{{"address", address.address}, {"name", address.name}};
}

json toJson(const std::vector<Address>& addresses) {
    json out = json::array();
    for (const auto& address : addresses) out.push_back(toJson(address));
    return out;
}

EqualizerBand bandFromJson(const json& value) {
    // Without this check a value such as 5 would pass as a band full of defaults, because member
    // finds nothing in a non-object.
    if (!value.is_object()) typeError(value, "type must be object");
    EqualizerBand band;
    band.frequency = readNumber(value, "frequency", 0);
    band.gain = readNumber(value, "gain", 0);
    band.q = readNumber(value, "q", 0.7);
    band.filterType = readInt32(value, "filterType", 0);
    return band;
}

EqualizerState equalizerFromJson(const json& value) {
    if (!value.is_object()) typeError(value, "type must be object");
    EqualizerState equalizer;
    equalizer.gain = readNumber(value, "gain", 0);
    equalizer.enabled = readBool(value, "enabled", false);
    if (const json* bands = member(value, "bands"); bands != nullptr && bands->is_array()) {
        // One malformed band throws and so rejects the whole equalizer; bands are not skipped one
        // by one.
        for (const auto& element : *bands) equalizer.bands.push_back(bandFromJson(element));
    }
    return equalizer;
}

NodeCapabilities capabilitiesFromJson(const json& value) {
    NodeCapabilities capabilities;
    capabilities.sinkOnly = readBool(value, "sinkOnly", false);
    capabilities.hasEqualizer = readBool(value, "hasEqualizer", false);
    return capabilities;
}

// Lenient about the strings and about nested records that are not objects, which keep their
// defaults, but strict inside a nested object: {"capabilities": {"sinkOnly": 1}} throws, and so
// does a volume given as text.
NodeState nodeStateFromJson(const json& value) {
    NodeState state;
    state.version = safeString(value, "version");
    if (!value.is_object()) typeError(value, "type must be object");
    state.volume = readInt32(value, "volume", 50);
    state.source = safeString(value, "source");
    if (const json* caps = member(value, "capabilities"); caps != nullptr && caps->is_object())
        state.capabilities = capabilitiesFromJson(*caps);
    if (const json* eq = member(value, "equalizer"); eq != nullptr && eq->is_object())
        state.equalizer = equalizerFromJson(*eq);
    return state;
}

// A present value of the wrong type gives the fallback, where readString would throw: {"name": 7}
// reads as empty by default.
std::string safeString(const json& value, const std::string& key, const std::string& fallback) {
    if (!value.is_object()) return fallback;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

Address addressFromJson(const json& value) {
    Address address;
    address.name = safeString(value, "name");
    address.address = normalizeAddress(safeString(value, "address"));
    return address;
}

std::vector<Address> addressListFromJson(const json& value) {
    std::vector<Address> out;
    if (!value.is_array()) return out;
    // A malformed element still yields an entry, with empty texts, so positions match the input;
    // gossipCandidate relies on this to judge the first address.
    for (const auto& element : value) out.push_back(addressFromJson(element));
    return out;
}

}  // namespace quorvane
