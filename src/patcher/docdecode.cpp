#include "patcher/docdecode.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "patcher/rate.h"
#include "patcher/internal.h"

namespace patcher {
namespace {

using base::Json;

// Heap bytes of a built tree, estimated on the generous side for libstdc++ on 64 bits: 16-byte
// values in vectors that may stand at twice their size while they grow, map nodes of about 80
// bytes, strings of 32 bytes plus their text.
constexpr size_t kContainerCost = 112;
constexpr size_t kScalarCost = 32;
constexpr size_t kStringCost = 80;
constexpr size_t kKeyCost = 112;
// The longest text value or key read. The parser holds a text twice while it reads it, each
// copy growing by doubling, so one huge text costs several times its length; no real document
// has a note anywhere near this long.
constexpr size_t kMaxText = 1 << 20;

// The length of the longest quoted text in a JSON document, escapes counted as written.
size_t longestText(std::string_view text) {
  size_t longest = 0, start = 0;
  bool inside = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!inside) {
      if (c == '"') {
        inside = true;
        start = i + 1;
      }
    } else if (c == '\\') {
      i++;
    } else if (c == '"') {
      inside = false;
      longest = std::max(longest, i - start);
    }
  }
  if (inside) longest = std::max(longest, text.size() - start);
  return longest;
}

// Builds one value from parser events.
class Builder {
 public:
  bool done() const { return done_; }
  Json& value() { return root_; }
  size_t cost() const { return cost_; }
  // The string bytes a record made from this value may keep.
  size_t payload() const { return payload_; }

  void scalar(Json v) {
    if (v.is_string()) {
      size_t n = v.get_ref<const std::string&>().size();
      cost_ += kStringCost + n;
      payload_ += sizeof(std::string) + n;
    } else {
      cost_ += kScalarCost;
    }
    place(std::move(v));
    if (stack_.empty()) done_ = true;
  }
  void start(Json container) {
    cost_ += kContainerCost;
    stack_.push_back(place(std::move(container)));
  }
  void end() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
  }
  void key(std::string k) {
    cost_ += kKeyCost + k.size();
    key_ = std::move(k);
  }

 private:
  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[key_];
    slot = std::move(v);  // a repeated key keeps its last value, as a whole-tree parse does
    return &slot;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  size_t cost_ = 0, payload_ = 0;
  bool done_ = false;
};

std::string parseMessage(const Json::exception& e) {
  std::string msg = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; the bracket is noise for players.
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
    msg = msg.substr(p + 2);
  }
  return msg;
}

// The event handler. A document is an object whose top-level keys in `keep` are built (matched
// without regard to case, as base::Field may pick any of them) and whose key `list`, if any,
// holds an array decoded element by element into T records; or it is itself such an array.
template <class T>
class Reader {
 public:
  enum class Doc { Object, Array };

  Reader(Doc doc, std::vector<std::string_view> keep, std::string_view list, size_t budget)
      : doc_(doc), keep_(std::move(keep)), list_(list), budget_(budget) {}

  base::Status Parse(std::string_view text) {
    if (longestText(text) > kMaxText) {
      return base::Fail(
          base::Error(fmt::format("a text of more than {}; the launcher reads no longer one",
                                  human(static_cast<int64_t>(kMaxText))),
                      ErrDocumentTooLarge));
    }
    bool ok = Json::sax_parse(text.begin(), text.end(), this);
    if (tooLarge_) {
      return base::Fail(
          base::Error(fmt::format("more than {} to decode; the launcher reads no larger document",
                                  human(static_cast<int64_t>(budget_))),
                      ErrDocumentTooLarge));
    }
    if (!ok) return base::Fail(parseErr_);
    return {};
  }

  // Null as the whole document: the zero record.
  bool RootNull() const { return rootType_ == "null"; }
  // The whole document is of another type than it should be.
  base::Status RootType() const {
    const char* want = doc_ == Doc::Object ? "object" : "array";
    if (rootType_.empty() || rootType_ == "null" || rootType_ == want) return {};
    return base::Failf("expected {}, got {}", want, rootType_);
  }
  const Json& Top() const { return top_; }

  // The records of the list as base::Field would pick it: the key as written, else the first
  // key in the object's order that matches without regard to case.
  base::Status TakeList(std::vector<T>& out) {
    out.clear();
    auto it = lists_.find(std::string(list_));
    if (it == lists_.end()) {
      it = std::find_if(lists_.begin(), lists_.end(),
                        [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, list_); });
    }
    if (it == lists_.end()) return {};
    if (it->second.err) return base::Fail(*it->second.err);
    out = std::move(it->second.records);
    return {};
  }

  // nlohmann's SAX interface.
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& s) { return scalar(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return scalar(Json()); }  // never in JSON text
  bool start_object(size_t) { return start(Json::object()); }
  bool start_array(size_t) { return start(Json::array()); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (build_) {
      build_->key(std::move(k));
      return withinBudget();
    }
    // A key of the document's own object.
    if (!list_.empty() && base::EqualsIgnoreCase(k, list_)) {
      next_ = Slot::List;
    } else if (std::any_of(keep_.begin(), keep_.end(),
                           [&](std::string_view w) { return base::EqualsIgnoreCase(k, w); })) {
      next_ = Slot::Keep;
    } else {
      next_ = Slot::Skip;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    parseErr_ = parseMessage(e);
    return false;
  }

 private:
  // What the next value is for.
  enum class Slot { Root, Keep, List, Element, Skip };

  struct List {
    std::vector<T> records;
    std::optional<base::Error> err;  // the first failure; later elements are not decoded
    size_t index = 0;
  };

  bool scalar(Json v) {
    if (skip_ > 0) return true;
    if (build_) {
      build_->scalar(std::move(v));
      return withinBudget();
    }
    switch (next_) {
      case Slot::Root:
        rootType_ = base::JSONTypeName(v);
        break;
      case Slot::Keep:
        // Twice: the value, and the record field decoded from it while the value still lives.
        kept_ += 2 * (v.is_string() ? kStringCost + v.get_ref<const std::string&>().size()
                                    : kScalarCost);
        top_[key_] = std::move(v);
        break;
      case Slot::List: {
        List& l = lists_[key_] = List{};
        if (!v.is_null())
          l.err = base::Error(fmt::format("expected array, got {}", base::JSONTypeName(v)));
        break;
      }
      case Slot::Element:
        if (!element(v, 0)) return false;
        break;
      case Slot::Skip:
        break;
    }
    afterValue();
    return withinBudget();
  }

  bool start(Json container) {
    if (skip_ > 0) {
      skip_++;
      return true;
    }
    if (build_) {
      build_->start(std::move(container));
      return withinBudget();
    }
    const bool array = container.is_array();
    switch (next_) {
      case Slot::Root:
        rootType_ = array ? "array" : "object";
        if (doc_ == Doc::Object && !array) {
          inTop_ = true;
          next_ = Slot::Skip;  // until a key says otherwise
        } else if (doc_ == Doc::Array && array) {
          open_ = &(lists_[""] = List{});
          next_ = Slot::Element;
        } else {
          skip_ = 1;
        }
        return true;
      case Slot::List:
        open_ = &(lists_[key_] = List{});
        if (array) {
          next_ = Slot::Element;
        } else {
          open_->err = base::Error("expected array, got object");
          open_ = nullptr;
          skip_ = 1;
        }
        return true;
      case Slot::Element:
        if (open_->err) {
          skip_ = 1;
          return true;
        }
        [[fallthrough]];
      case Slot::Keep:
        building_ = next_;
        build_.emplace();
        build_->start(std::move(container));
        return withinBudget();
      case Slot::Skip:
        skip_ = 1;
        return true;
    }
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      if (--skip_ == 0) afterValue();
      return true;
    }
    if (build_) {
      build_->end();
      if (!build_->done()) return true;
      if (building_ == Slot::Keep) {
        kept_ += 2 * build_->cost();
        top_[key_] = std::move(build_->value());
      } else if (!element(build_->value(), build_->payload())) {
        return false;
      }
      build_.reset();
      afterValue();
      return withinBudget();
    }
    // The list or the document's own object closes.
    if (open_ != nullptr) {
      open_ = nullptr;
      afterValue();
    } else {
      inTop_ = false;
    }
    return true;
  }

  // One element of the open list becomes a record.
  bool element(const Json& v, size_t payload) {
    List& l = *open_;
    size_t i = l.index++;
    if (l.err) return true;
    // Counted before the record is made, since making it copies the element's strings. Twice
    // the record itself: the vector may hold its old and new storage at once while it grows.
    records_ += 2 * sizeof(T) + payload;
    if (!withinBudget()) return false;
    T t{};
    if (auto st = base::DecodeValue(v, t); !st) {
      l.err = base::Wrap(st.error(), fmt::format("[{}]", i));
      l.records = {};
      return true;
    }
    l.records.push_back(std::move(t));
    return true;
  }

  void afterValue() {
    if (open_ != nullptr) {
      next_ = Slot::Element;
    } else if (inTop_) {
      next_ = Slot::Skip;
    }
  }

  bool withinBudget() {
    size_t used = kept_ + records_ + (build_ ? build_->cost() : 0);
    if (used <= budget_) return true;
    tooLarge_ = true;
    return false;
  }

  const Doc doc_;
  const std::vector<std::string_view> keep_;
  const std::string_view list_;
  const size_t budget_;

  Slot next_ = Slot::Root;
  std::string key_;     // the document object's key whose value comes next
  int skip_ = 0;        // depth inside a value that is stepped over
  bool inTop_ = false;  // inside the document's own object
  std::optional<Builder> build_;
  Slot building_ = Slot::Keep;
  List* open_ = nullptr;  // the list whose elements come now
  std::string rootType_;
  Json top_ = Json::object();
  std::map<std::string, List> lists_;  // by key as written; "" for a document that is a list
  size_t kept_ = 0, records_ = 0;
  bool tooLarge_ = false;
  std::string parseErr_;
};

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text, size_t budget) {
  Reader<Patch> r(Reader<Patch>::Doc::Object,
                  {"version", "game_exe", "base", "client_version", "launcher", "launchers",
                   "mirrors", "expires", "parallel"},
                  "patches", budget);
  TRY(r.Parse(text));
  Manifest m;
  if (r.RootNull()) return m;
  TRY(r.RootType());
  // The order of FromJSON(Manifest), so the first bad field is the one reported.
  const Json& top = r.Top();
  TRY(base::Get(top, "version", m.Version));
  TRY(detail::getGameExe(top, m.GameExe));
  TRY(base::Get(top, "base", m.Base));
  if (auto st = r.TakeList(m.Patches); !st) {
    return base::Fail(base::Wrap(st.error(), "field patches"));
  }
  TRY(base::Get(top, "client_version", m.Client));
  TRY(base::Get(top, "launcher", m.Launcher));
  TRY(base::Get(top, "mirrors", m.Mirrors));
  TRY(base::Get(top, "launchers", m.Launchers));
  TRY(base::Get(top, "expires", m.Expires));
  TRY(base::Get(top, "parallel", m.Parallel));
  return m;
}

base::Result<std::vector<News>> DecodeNews(std::string_view text, size_t budget) {
  Reader<News> r(Reader<News>::Doc::Array, {}, "", budget);
  TRY(r.Parse(text));
  TRY(r.RootType());
  std::vector<News> out;
  TRY(r.TakeList(out));
  return out;
}

base::Result<Status> DecodeStatus(std::string_view text, size_t budget) {
  Reader<Status> r(Reader<Status>::Doc::Object, {"online", "state", "down", "players", "name"}, "",
                   budget);
  TRY(r.Parse(text));
  Status s;
  if (r.RootNull()) return s;
  TRY(r.RootType());
  TRY(FromJSON(r.Top(), s));
  return s;
}

}  // namespace patcher
