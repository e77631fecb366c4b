#pragma once
// JSON documents: nlohmann::json (object keys ascending, as the peers expect) plus small readers.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace zs {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a document; the error text names the position like "invalid character ... at offset N".
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Member lookup ignoring case (exact match first), as record decoding does.
const Json* findKeyFold(const Json& obj, std::string_view key);

}  // namespace zs
