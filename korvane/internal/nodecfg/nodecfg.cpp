/*
 * Checks host names and converts the node list between JSON and NodeEntry, then loads and saves it
 * as a file. Load records its outcome in loadErr_, and Save consults that before it touches the
 * file. Save reads the file afresh, replaces just its `nodes` value and writes the whole document
 * back. Keys the code doesn't know survive at both levels: in the document itself and in each
 * entry's Extra.
 */
#include "korvane/internal/nodecfg/nodecfg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "common/fsutil.h"

namespace korvane::nodecfg {

bool ValidSSHTarget(std::string_view target) {
  if (target.empty() || target.front() == '-') return false;
  // Taken as unsigned so that bytes above 0x7f, as in UTF-8 names, aren't negative and mistaken
  // for control characters.
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Tries the address forms first and the name rules last, since an IPv6 address has colons that no
// name may hold.
std::optional<std::string> NodeHost(std::string_view host) {
  constexpr size_t kMaxName = 253, kMaxLabel = 63;
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return h;
    return std::nullopt;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1 || ::inet_pton(AF_INET, h.c_str(), &a4) == 1) return h;
  // A name: dot-separated labels of letters, digits, "-" (not at either end) and "_"; one
  // that ends in digits alone would be a mistyped address (127.0.0.300).
  std::string_view name = h;
  // One final dot, the mark of a fully qualified name, is left out of the checks but stays in the
  // result: "box.lan." is checked as "box.lan" and returned whole.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return std::nullopt;
  size_t start = 0;
  bool lastNumeric = false;
  // The "<=" lets an empty last label be seen: "a.." is cut to "a.", whose second label starts at
  // the very end and is refused. For "box.lan" start goes 0, 4, 8 and the loop stops.
  while (start <= name.size()) {
    size_t end = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return std::nullopt;
    // Reset for each label, so after the loop it speaks of the last one: "1.box" passes, "box.1"
    // does not.
    lastNumeric = true;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return std::nullopt;
      lastNumeric = lastNumeric && digit;
    }
    start = end + 1;
  }
  if (lastNumeric) return std::nullopt;
  return h;
}

namespace fs = common::fs;
namespace json = common::json;
using common::Error;
using common::Result;

namespace {

constexpr mode_t kStoreMode = 0600;  // it holds daemon tokens

// The keys the entry's fields are read from, matched as the reader matches them.
bool entryKey(std::string_view key) {
  // These must be lower case, as only the key under test is lowered. A field added to decodeEntry
  // belongs here too, or its key would also land in Extra.
  static constexpr std::string_view kKeys[] = {"id",          "name",         "host",  "ssh_port",
                                               "korvid_port", "ssh_key_path", "token", "ssh_alias"};
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view k : kKeys) {
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) { return a == lower(b); })) {
      return true;
    }
  }
  return false;
}

Error decodeEntry(const json::Value& v, NodeEntry& e) {
  // A null entry is no error and leaves the defaults: empty strings and zero ports.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into Go value of type nodecfg.NodeEntry", json::TypeName(v));
  }
  json::Decoder d(v.get_object());
  d.Field("id", e.ID).Field("name", e.Name).Field("host", e.Host).Field("ssh_port", e.SSHPort);
  d.Field("korvid_port", e.KorvidPort).Field("ssh_key_path", e.SSHKeyPath).Field("token", e.Token);
  d.Field("ssh_alias", e.SSHAlias);
  if (d.error()) return d.error();
  for (const auto& kv : v.get_object()) {
    if (!entryKey(kv.key())) e.Extra[kv.key()] = kv.value();
  }
  return {};
}

// The file a save replaces: a symlinked store stays a link to the file it names.
std::string saveTarget(const std::string& path) {
  // A path that can't be resolved, such as that of a file not yet made, is used as given.
  return common::fs::RealPath(path).value_or(path);
}

}  // namespace

Result<std::vector<NodeEntry>> DecodeEntries(const json::Value& v) {
  std::vector<NodeEntry> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return common::Errorf("json: cannot unmarshal {} into Go value of type []nodecfg.NodeEntry", json::TypeName(v));
  }
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    NodeEntry e;
    if (Error err = decodeEntry(item, e)) return err;
    out.push_back(std::move(e));
  }
  return out;
}

json::Array EncodeEntries(const std::vector<NodeEntry>& entries) {
  json::Array list;
  list.reserve(entries.size());
  for (const auto& e : entries) {
    json::Object o;
    o["id"] = e.ID;
    o["name"] = e.Name;
    o["host"] = e.Host;
    o["ssh_port"] = e.SSHPort;
    o["korvid_port"] = e.KorvidPort;
    o["ssh_key_path"] = e.SSHKeyPath;
    o["token"] = e.Token;
    o["ssh_alias"] = e.SSHAlias;
    // Written last so that the known keys keep their fixed order. An entry from decodeEntry has no
    // known key in Extra; one put there by other code would overwrite the field.
    for (const auto& kv : e.Extra) o[kv.key()] = kv.value();
    list.push_back(std::move(o));
  }
  return list;
}

Result<std::vector<NodeEntry>> Store::Load() {
  // The lambda gathers every way out, so that success and failure alike pass through the recording
  // of loadErr_ below.
  auto result = [&]() -> Result<std::vector<NodeEntry>> {
    auto data = fs::ReadFile(path_);
    if (!data.ok()) {
      if (data.error().Is(fs::ErrNotExist)) return std::vector<NodeEntry>{};
      return common::Wrapf(data.error(), "read file");
    }
    auto doc = json::Parse(*data);
    if (doc.ok() && (doc->is_object() || doc->is_null())) {
      // The gateway's own form: an object with `nodes`. Without a list there it holds none.
      const json::Value* nodes = doc->is_object() ? json::Decoder(doc->get_object()).Find("nodes") : nullptr;
      auto list = nodes ? DecodeEntries(*nodes) : std::vector<NodeEntry>{};
      // A bad list isn't reported from here. {"nodes":"x"} falls through to the bare-list reading,
      // so its error speaks of an object and not of the string.
      if (list.ok()) return list;
    }
    // Anything else may be a bare list of entries.
    if (!doc.ok()) return common::Wrapf(doc.error(), "parse nodes");
    auto list = DecodeEntries(*doc);
    if (!list.ok()) return common::Wrapf(list.error(), "parse nodes");
    return list;
  }();
  std::lock_guard lock(mu_);
  // A successful load clears an earlier failure, which lets Save write again.
  loadErr_ = result.error();
  return result;
}

Error Store::Save(const std::vector<NodeEntry>& entries) {
  std::lock_guard lock(mu_);
  std::string target = saveTarget(path_);
  json::Object doc;
  // Read again under the lock, so that keys changed in the file since Load are carried over rather
  // than overwritten with old values.
  auto data = fs::ReadFile(target);
  bool missing = !data.ok() && data.error().Is(fs::ErrNotExist);
  // Entries that could not be read are not lost by a save; an empty or missing file has none.
  if (loadErr_ && !missing && !(data.ok() && data->empty())) {
    return Error::WithCause(loadErr_, "nodes store not loaded: " + loadErr_.Message());
  }
  if (!data.ok() && !missing) return common::Wrapf(data.error(), "read file");
  if (data.ok() && !data->empty()) {
    // A bare list leaves doc empty, and the file becomes an object with `nodes` alone.
    if (auto old = json::Parse(*data); old.ok() && old->is_object()) doc = std::move(old->as_object());
  }
  doc["nodes"] = EncodeEntries(entries);

  // Keys in byte order at the top; every value keeps its own inner order.
  std::vector<json::bj::key_value_pair*> members;
  members.reserve(doc.size());
  for (auto& kv : doc) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::Object sorted;
  sorted.reserve(members.size());
  for (auto* kv : members) sorted.emplace(kv->key(), std::move(kv->value()));
  return fs::WriteFileAtomic(target, json::MarshalIndent(sorted, json::KeyOrder::AsInserted), kStoreMode);
}

}  // namespace korvane::nodecfg
