/*
 * Parses JSON text into key-sorted or insertion-ordered documents, turning library exceptions into
 * Error results, and finds object members by exact key or else by case-insensitive key.
 */
#include "platform/json.h"

#include "platform/text.h"

namespace zs {

template <class J>
static Result<J> parseAny(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for numbers like 1e400
    // Drop the library's "[json.exception...] " tag; operators see the reason only.
    std::string msg = e.what();
    // Only a message that starts with the tag and contains "] " is cut, so
    // "[json.exception.parse_error.101] parse error ..." becomes "parse error ...".
    if (auto close = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      msg = msg.substr(close + 2);
    return Error(msg);
  }
}

Result<Json> parseJson(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAny<OrderedJson>(text); }

const Json* findKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  auto lk = toLower(key);
  // Linear scan; among keys differing only in case, the first in iteration order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (toLower(it.key()) == lk) return &it.value();
  return nullptr;
}

}  // namespace zs
