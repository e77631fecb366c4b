#pragma once
// Field readers for record decoding: keys matched regardless of case, unknown keys ignored,
// null leaves the field as it is, a value of the wrong type is an error.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zs::cloud::detail {

inline const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

class FieldReader {
 public:
  FieldReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status str(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(key, *v, "string");
    out = v->get<std::string>();
    return {};
  }
  Status boolean(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(key, *v, "bool");
    out = v->get<bool>();
    return {};
  }
  Status int64(std::string_view key, int64_t& out) {
    const Json* v = find(key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return mismatch(key, *v, "int64");
      out = static_cast<int64_t>(v->get<uint64_t>());
      return {};
    }
    if (!v->is_number_integer()) return mismatch(key, *v, "int64");
    out = v->get<int64_t>();
    return {};
  }
  // The member when it is an object (nullptr when absent or null).
  Result<const Json*> object(std::string_view key) {
    const Json* v = find(key);
    if (!v) return static_cast<const Json*>(nullptr);
    if (!v->is_object()) return mismatch(key, *v, "object");
    return v;
  }

 private:
  const Json* find(std::string_view key) {
    const Json* v = findKeyFold(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  Error mismatch(std::string_view key, const Json& v, const char* want) {
    return errorf("json: cannot unmarshal {} into field {}.{} of type {}", jsonKind(v), where_, key, want);
  }

  const Json& obj_;
  std::string where_;
};

// Parses the body; anything but an object (null aside) is an error.
inline Result<Json> parseObject(std::string_view body, std::string_view what) {
  auto j = parseJson(body);
  if (!j.ok()) return j.error();
  if (!j->is_object() && !j->is_null())
    return errorf("json: cannot unmarshal {} into value of type {}", jsonKind(*j), what);
  if (j->is_null()) return Json::object();
  return j;
}

}  // namespace zs::cloud::detail
