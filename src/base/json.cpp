/*
 * Parses JSON text and converts parsed values into C++ types, with the parse functions turning
 * nlohmann's exceptions into failed Results. Field finds the value under a key, and the
 * DecodeValue overloads turn a value into a typed output. In those overloads null yields the
 * type's zero value, a value of the wrong type fails with a message naming the type found, and out
 * is written only on success.
 */
#include "base/json.h"

#include <limits>
#include <sstream>

#include "base/strings.h"

namespace base {

std::string JSONErrorText(const std::exception& e) {
  std::string msg = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
    msg = msg.substr(p + 2);
  }
  return msg;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Error(JSONErrorText(e)));
  }
}

Result<Json> ParseFirstJSON(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return Fail(Error(JSONErrorText(e)));
  }
  return j;
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  const Json* found = nullptr;
  if (it != obj.end()) {
    found = &*it;
  } else {
    // Keys iterate in sorted byte order, so with several case variants and no exact match the
    // first in that order wins: for "name", "NAME" is taken before "Name".
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualsIgnoreCase(i.key(), key)) {
        found = &i.value();
        break;
      }
    }
  }
  // An exact key holding null still hides a case variant: {"name":null,"Name":"x"} gives nullptr
  // for "name".
  if (found == nullptr || found->is_null()) return nullptr;
  // The pointer refers into obj, so it is usable only while obj lives and keeps that element.
  return found;
}

const char* JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Status expectObject(const Json& v) {
  if (!v.is_object()) return Failf("expected object, got {}", JSONTypeName(v));
  return {};
}

Status DecodeValue(const Json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return Failf("expected string, got {}", JSONTypeName(v));
  out = v.get<std::string>();
  return {};
}

Status DecodeValue(const Json& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  // is_number_integer is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned, so those must go on to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would not fit int64_t.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("number {} overflows a 64-bit integer", u);
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // 1.0 is refused as well as 1.5, since the stored type decides, not the fraction.
  if (v.is_number_float()) return Failf("expected integer, got number {}", v.dump());
  return Failf("expected integer, got {}", JSONTypeName(v));
}

Status DecodeValue(const Json& v, int& out) {
  int64_t x = 0;
  TRY(DecodeValue(v, x));
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
    return Failf("number {} overflows an integer", x);
  }
  out = static_cast<int>(x);
  return {};
}

Status DecodeValue(const Json& v, bool& out) {
  if (v.is_null()) {
    out = false;
    return {};
  }
  if (!v.is_boolean()) return Failf("expected bool, got {}", JSONTypeName(v));
  out = v.get<bool>();
  return {};
}

Status DecodeValue(const Json& v, double& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  if (!v.is_number()) return Failf("expected number, got {}", JSONTypeName(v));
  out = v.get<double>();
  return {};
}

Status DecodeValue(const Json& v, Time& out) {
  if (v.is_null()) {
    out = Time{};
    return {};
  }
  if (!v.is_string()) return Failf("expected time string, got {}", JSONTypeName(v));
  out = TRY(ParseRFC3339(v.get_ref<const std::string&>()));
  return {};
}

}  // namespace base
