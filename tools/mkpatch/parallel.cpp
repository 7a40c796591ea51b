/*
 * Turns the ranged-download options into a change and applies that change to a manifest.
 * ParallelOptions parses and bounds the values without touching the manifest, so a usage error
 * leaves it as it was. ApplyParallel then trusts the bounds and only decides which fields to
 * write.
 */
#include "parallel.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace mkpatch {
namespace {

using OJson = nlohmann::ordered_json;

base::Error usage(const std::string& msg) { return base::Error(msg, ErrUsage); }

// The key as the document spells it (documents are read without regard to case).
std::string keyIn(const OJson& obj, const std::string& key) {
  // Returns the first match, or key itself when there is none, so that writing through the result
  // creates the field.
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualsIgnoreCase(k, key)) return k;
  }
  return key;
}

// Strips one k or m suffix and multiplies: 8m gives 8 * 1048576 = 8388608. An absent option gives
// nullopt, not 0.
base::Result<std::optional<int64_t>> size(const Parsed& p, const std::string& name) {
  auto v = OptionText(p, name);
  if (!v) return std::optional<int64_t>();
  std::string text = *v;
  int64_t mult = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    mult = 1 << 10;
    text.pop_back();
  } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
    mult = 1 << 20;
    text.pop_back();
  }
  long long n = 0;
  // The limit of 2^40 is applied before multiplying; with the largest factor, 2^20, the product is
  // at most 2^60 and fits in int64_t.
  if (!base::ParseInt64(text, n) || n < 0 || n > (int64_t{1} << 40)) {
    return base::Fail(usage(name + ": not a size: " + base::Quote(*v)));
  }
  return std::optional<int64_t>(n * mult);
}

}  // namespace

base::Result<std::optional<ParallelChange>> ParallelOptions(const Parsed& p) {
  ParallelChange c;
  bool given = false;
  if (auto v = OptionText(p, "-parallel")) {
    if (*v != "on" && *v != "off")
      return base::Fail(usage("-parallel: want on or off, got " + base::Quote(*v)));
    c.off = *v == "off";
    given = true;
  }
  if (auto v = OptionText(p, "-connections")) {
    long long n = 0;
    if (!base::ParseInt64(*v, n))
      return base::Fail(usage("-connections: not a whole number: " + base::Quote(*v)));
    c.connections = n;
  }
  c.rangeSize = TRY(size(p, "-range-size"));
  c.minSize = TRY(size(p, "-min-size"));
  // Tests presence, not value: -connections 0 counts as given and so reaches the bounds check.
  const bool values = c.connections || c.rangeSize || c.minSize;
  if (c.off && values) {
    return base::Fail(usage("-parallel off removes the setting; give no values with it"));
  }
  if (c.connections && (*c.connections < 1 || *c.connections > kMaxConnections)) {
    return base::Fail(usage(
        fmt::format("-connections: want 1 to {} (the launcher opens no more per file), got {}",
                    kMaxConnections, *c.connections)));
  }
  if (c.rangeSize && (*c.rangeSize < kMinRangeSize || *c.rangeSize > kMaxRangeSize)) {
    return base::Fail(usage(fmt::format("-range-size: want 1m to 64m ({} to {} bytes), got {}",
                                        kMinRangeSize, kMaxRangeSize, *c.rangeSize)));
  }
  if (c.minSize && *c.minSize < kMinMinSize) {
    return base::Fail(usage(
        fmt::format("-min-size: want 1m ({} bytes) or more, got {}", kMinMinSize, *c.minSize)));
  }
  // A bare -parallel on returns a change without values, which makes ApplyParallel write the
  // defaults; nullopt means leave the manifest alone.
  if (!given && !values) return std::optional<ParallelChange>();
  return std::optional<ParallelChange>(c);
}

void ApplyParallel(OJson& m, const ParallelChange& c) {
  const std::string key = keyIn(m, "parallel");
  if (c.off) {
    m.erase(key);
    return;
  }
  // Creates a null when the key is missing; that null, or any other non-object, is then replaced
  // by an empty object.
  OJson& obj = m[key];
  if (!obj.is_object()) obj = OJson::object();
  // A given value wins, an existing one stays, and a missing one gets the default. With
  // -connections 3 on a new object the result is 3, 8388608 and 33554432.
  auto set = [&](const char* name, const std::optional<int64_t>& v, int64_t dflt) {
    const std::string k = keyIn(obj, name);
    if (v) {
      obj[k] = *v;
    } else if (!obj.contains(k)) {
      obj[k] = dflt;
    }
  };
  set("connections", c.connections, kParallelConnections);
  set("range_size", c.rangeSize, kParallelRangeSize);
  set("min_size", c.minSize, kParallelMinSize);
}

}  // namespace mkpatch
