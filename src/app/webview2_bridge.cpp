#include "app/webview2_bridge.h"

#include <cctype>
#include <string_view>

#include "base/json.h"

namespace app::bridge {

namespace {

// The shared part: one table of pending calls per document, kept in a property the page cannot
// overwrite. A page from anywhere but a file never gets the functions.
constexpr std::string_view kPrelude = R"JS((function(){
var w=window;
if(!w.location||w.location.protocol!=="file:")return;
var B=w.__zorvaBridge;
if(!B){
var wv=w.chrome&&w.chrome.webview;
if(!wv||typeof wv.postMessage!=="function")return;
var pending=new Map(),next=1;
var doc=Date.now().toString(36)+"."+Math.random().toString(36).slice(2);
B={
call:function(name,args){
return new Promise(function(resolve,reject){
var id=next++;
pending.set(id,{resolve:resolve,reject:reject});
try{wv.postMessage({doc:doc,id:id,name:name,args:args});}
catch(e){pending.delete(id);reject(e);}
});
},
settle:function(r){
if(!r||r.doc!==doc||!pending.has(r.id))return;
var p=pending.get(r.id);
pending.delete(r.id);
if(!r.ok){p.reject(new Error(String(r.error)));return;}
var v;
try{v=JSON.parse(r.value);}catch(e){p.reject(e);return;}
p.resolve(v);
}
};
Object.defineProperty(w,"__zorvaBridge",{value:B});
}
)JS";

constexpr std::string_view kTail = "})();";

nlohmann::json::string_t dumpASCII(const nlohmann::json& j) {
  // ASCII only: no encoding question on the way in, and no line or paragraph separator that
  // an older script engine would read as the end of a line.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

std::string FunctionScript(const std::string& name) {
  std::string quoted = dumpASCII(name);
  std::string s(kPrelude);
  s += "w[" + quoted + "]=function(){return B.call(" + quoted +
       ",Array.prototype.slice.call(arguments));};\n";
  s += kTail;
  return s;
}

std::optional<Call> ParseCall(const std::string& messageJSON) {
  auto parsed = base::ParseJSON(messageJSON);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The bridge's own script writes these keys: exact names, unlike a server's documents.
  const base::Json& m = *parsed;
  auto doc = m.find("doc");
  auto id = m.find("id");
  if (doc == m.end() || !doc->is_string()) return std::nullopt;
  if (id == m.end() || !id->is_number_integer()) return std::nullopt;
  Call c;
  c.doc = *doc;
  c.id = id->get<int64_t>();
  auto name = m.find("name");
  auto args = m.find("args");
  if (name == m.end() || !name->is_string()) {
    c.error = "bad call: no function name";
    return c;
  }
  c.name = name->get<std::string>();
  if (args == m.end() || !args->is_array()) {
    c.error = "bad call to " + c.name + ": arguments are not a list";
    return c;
  }
  c.argsJSON = dumpASCII(*args);
  return c;
}

std::string SettleScript(const Call& call, const CallResult& result) {
  nlohmann::json r = {{"doc", call.doc}, {"id", call.id}, {"ok", result.ok}};
  r[result.ok ? "value" : "error"] = result.text;
  return "window.__zorvaBridge&&window.__zorvaBridge.settle(" + dumpASCII(r) + ");";
}

bool TrustedSource(const std::string& url) {
  constexpr std::string_view scheme = "file:";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace app::bridge
