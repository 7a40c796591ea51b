// Decoding rules for the patch server's JSON documents, applied once here:
//  - a key matches exactly or else without regard to case; unknown keys are ignored;
//  - a missing key or null leaves the field at its zero value, and a null record (the whole
//    document, an element of a list) is the zero record;
//  - a value of the wrong type (text for a number, a fraction for an integer...) fails the
//    whole document;
//  - times are RFC 3339; integers are 64-bit signed.
// A record type T takes part by providing `base::Status FromJSON(const base::Json&, T&)`
// (found by argument-dependent lookup); the object check is done before it is called.
//
// JSON text becomes a Json here and nowhere else: ParseJSON (or DecodeJSON, which decodes the
// value too) for a whole text, ParseFirstJSON for the first value of one. A reader that must
// drive nlohmann's parser itself (a streaming decoder) words its failure with JSONErrorText,
// the one place that takes off nlohmann's "[json.exception...] " prefix. The keys of a
// document are looked up with Field (or Get), which keeps the letter-case rule above.
#pragma once

#include <exception>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

using Json = nlohmann::json;

// Parses JSON text; the error names the parser's problem.
Result<Json> ParseJSON(std::string_view text);
// The first JSON value of text; whatever follows it is left unread.
Result<Json> ParseFirstJSON(std::string_view text);
// nlohmann's message of a failure (parse or type error) without its bracketed identifier,
// which is noise for players.
std::string JSONErrorText(const std::exception& e);

// The value under key (exact match first, then case-insensitive); null when missing or null.
const Json* Field(const Json& obj, std::string_view key);

// Type name of a JSON value, for messages ("string", "number", "object", ...).
const char* JSONTypeName(const Json& v);

Status DecodeValue(const Json& v, std::string& out);
Status DecodeValue(const Json& v, int64_t& out);
Status DecodeValue(const Json& v, int& out);
Status DecodeValue(const Json& v, bool& out);
Status DecodeValue(const Json& v, double& out);
Status DecodeValue(const Json& v, Time& out);

Status expectObject(const Json& v);

template <class T>
Status DecodeValue(const Json& v, T& out) requires requires(const Json& j, T& t) {
  { FromJSON(j, t) } -> std::same_as<Status>;
}
{
  if (v.is_null()) {
    out = T{};
    return {};
  }
  TRY(expectObject(v));
  return FromJSON(v, out);
}

template <class T>
Status DecodeValue(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  TRY(DecodeValue(v, t));
  out = std::move(t);
  return {};
}

template <class T>
Status DecodeValue(const Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Failf("expected array, got {}", JSONTypeName(v));
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    T t{};
    auto st = DecodeValue(v[i], t);
    if (!st) return Fail(Wrap(st.error(), fmt::format("[{}]", i)));
    out.push_back(std::move(t));
  }
  return {};
}

// An object whose values are all records of one kind, keyed as written.
template <class T>
Status DecodeValue(const Json& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Failf("expected object, got {}", JSONTypeName(v));
  for (const auto& [k, e] : v.items()) {
    T t{};
    auto st = DecodeValue(e, t);
    if (!st) return Fail(Wrap(st.error(), fmt::format("field {}", k)));
    out.emplace(k, std::move(t));
  }
  return {};
}

// Decodes obj[key] into out following the rules above; the error names the key.
template <class T>
Status Get(const Json& obj, std::string_view key, T& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  auto st = DecodeValue(*v, out);
  if (!st) return Fail(Wrap(st.error(), fmt::format("field {}", key)));
  return {};
}

// Decodes a whole document (an object or array of records).
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  Json j = TRY(ParseJSON(text));
  T out{};
  TRY(DecodeValue(j, out));
  return out;
}

// Encoding helpers for "omitted when empty" keys, for Json and for nlohmann::ordered_json.
template <class J>
void PutOmitEmpty(J& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
template <class J>
void PutOmitEmpty(J& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}
template <class J>
void PutOmitEmpty(J& obj, const char* key, const Time& v) {
  if (!v.IsZero()) obj[key] = FormatRFC3339(v);
}
inline Json TimeJSON(const Time& t) {
  return t.IsZero() ? Json("0001-01-01T00:00:00Z") : Json(FormatRFC3339(t));
}

}  // namespace base
