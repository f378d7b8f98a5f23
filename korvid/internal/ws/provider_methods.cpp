// provider.list, provider.switch and provider.add over cc-switch's store.
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/provider_methods.h"

#include <sqlite3.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/ws/agent_facts.h"
#include "korvid/internal/ws/claude_settings.h"
#include "korvid/internal/ws/methods.h"
#include "korvid/internal/ws/provider_snapshot.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

constexpr std::string_view kAuthTokenKey = "ANTHROPIC_AUTH_TOKEN";
constexpr size_t kMaxCCSwitchSettingsBytes = 4u << 20;
// New folders of files that carry tokens.
constexpr mode_t kNewTokenDirMode = 0700;

const char* const kCreateProvidersTable =
    "CREATE TABLE IF NOT EXISTS providers ("
    "id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL, "
    "website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT, "
    "icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0, "
    "in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0', "
    "limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT, PRIMARY KEY (id, app_type))";

using DBHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

common::Result<DBHandle> openDB(const std::string& path, CCSwitchAccess access) {
  auto db = openCCSwitchDB(path, access);
  if (!db.ok()) return common::Errorf("open provider db: {}", db.error().Message());
  return DBHandle(*db, sqlite3_close_v2);
}

common::Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return common::Errorf("{}", sqlite3_errmsg(db));
  return Statement(st, sqlite3_finalize);
}

void bindText(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// ---- provider.list

void putSnapshot(json::Object& o, const providerSnapshot& s) {
  o["current"] = s.selectedProviderID;
  o["runtimeProviderId"] = s.runtimeProviderID;
  o["providerState"] = s.state;
  o["providerStateReason"] = s.stateReason;
  o["providerScope"] = s.scope;
  o["providerWriteMode"] = s.writeMode;
  o["providerReadOnlyReason"] = s.readOnlyReason;
}

const AgentFacts* findFacts(const agentRoster& roster, const std::string& agentId) {
  for (const AgentFacts& a : roster.agents) {
    if (a.id == agentId) return &a;
  }
  return nullptr;
}

Outcome providerList(handler& h, const RPCRequest& req, const ProviderListParams& p) {
  ProviderData data = h.server->providerCache().get();
  json::Object result;
  if (!data.ok) {
    if (!data.errorMessage.empty()) return failOutcome(req, kServerError, data.errorMessage);
    result["providers"] = json::Array{};
    providerSnapshot none;
    none.state = "unknown";
    none.stateReason = "provider state unavailable";
    none.scope = "standalone";
    none.writeMode = "read_only";
    none.readOnlyReason = "provider state unavailable";
    putSnapshot(result, none);
    return okOutcome(req, std::move(result));
  }
  agentRoster roster;
  const AgentFacts* facts = nullptr;
  if (!p.agentId.empty()) {
    roster = agentRoster::Read(h.server->manager());
    facts = findFacts(roster, p.agentId);
  }
  providerSnapshot snap = deriveProviderSnapshot(facts, roster, h.server->providerCache());
  if (p.agentId.empty()) {
    snap.writeMode = "read_only";
    snap.readOnlyReason = "agentId is required to determine safe provider switching";
  } else if (!facts) {
    snap.writeMode = "read_only";
    snap.readOnlyReason = store::ErrAgentNotFound.Message();
  }
  json::Array providers;
  for (const ProviderRow& r : data.rows) {
    json::Object o;
    o["id"] = r.id;
    o["is_current"] = r.isCurrent;  // bytes go out as the text they hold
    o["name"] = r.name;
    o["settings_config"] = maskedSettingsConfig(r.settingsConfig);
    providers.push_back(std::move(o));
  }
  result["providers"] = std::move(providers);
  putSnapshot(result, snap);
  return okOutcome(req, std::move(result));
}

// ---- provider.switch

struct storedProvider {
  std::string name;
  json::Object fragment;
};

common::Result<storedProvider> readProvider(sqlite3* db, const std::string& providerId) {
  auto st = prepare(db, "SELECT name, settings_config FROM providers WHERE id = ? AND app_type = 'claude'");
  if (!st.ok()) return common::Errorf("read provider: {}", st.error().Message());
  bindText(st->get(), 1, providerId);
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return common::Errorf("provider not found: {}", providerId);
  if (rc != SQLITE_ROW) return common::Errorf("read provider: {}", sqlite3_errmsg(db));
  storedProvider out;
  out.name = columnText(st->get(), 0);
  auto v = json::Parse(columnText(st->get(), 1));
  if (!v.ok()) return common::Errorf("parse provider config: {}", v.error().Message());
  if (v->is_object()) out.fragment = std::move(v->as_object());
  else if (!v->is_null()) return common::Errorf("parse provider config: the config holds {}, not an object", json::TypeName(*v));
  return out;
}

common::Error selectProvider(sqlite3* db, const std::string& providerId) {
  auto st = prepare(db,
                    "UPDATE providers SET is_current = CASE WHEN id = ? THEN 1 ELSE 0 END WHERE app_type = 'claude'");
  if (!st.ok()) return common::Errorf("update provider selection: {}", st.error().Message());
  bindText(st->get(), 1, providerId);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return common::Errorf("update provider selection: {}", sqlite3_errmsg(db));
  return {};
}

// cc-switch's own record of the choice; a file that is not there or not an object is not ours
// to make or repair.
void updateCCSwitchSettings(const std::string& dbPath, const std::string& providerId) {
  std::string path = fs::Join(fs::Dir(dbPath), "settings.json");
  auto text = fs::ReadForeignFile(path, {.maxBytes = kMaxCCSwitchSettingsBytes});
  if (!text.ok()) return;
  auto v = json::Parse(*text);
  if (!v.ok() || !(v->is_object() || v->is_null())) return;
  json::Object o = v->is_object() ? std::move(v->as_object()) : json::Object{};
  o["currentProviderClaude"] = providerId;
  std::string out = json::MarshalIndent(o, json::KeyOrder::Sorted, "  ");
  if (common::Error e = fs::WriteFileAtomic(path, out, 0600)) {
    common::Logf("[providerSwitch] update cc-switch settings.json: {}", e);
  }
}

common::Result<std::string> claudeSettingsPath(const AgentService& svc) {
  if (std::string found = svc.FindClaudeSettings(); !found.empty()) return found;
  std::string home = fs::HomeDir();
  if (home.empty()) return common::Error::New("create .claude dir: $HOME is not defined");
  if (common::Error e = fs::MkdirAll(home + "/.claude", kNewTokenDirMode)) {
    return common::Errorf("create .claude dir: {}", e.Message());
  }
  return home + "/.claude/settings.json";
}

Outcome providerSwitch(handler& h, const RPCRequest& req, const ProviderSwitchParams& p) {
  if (p.providerId.empty()) return failOutcome(req, kInvalidParams, "providerId is required");
  Server& srv = *h.server;
  agent::Manager& m = srv.manager();
  const AgentService& svc = srv.agentService();
  std::shared_ptr<agent::Agent> a;
  if (!p.agentId.empty()) {
    agentRoster roster = agentRoster::Read(m);
    const AgentFacts* facts = findFacts(roster, p.agentId);
    if (!facts) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
    // Only a Claude CLI reads Claude's settings; relaunching another CLI as Claude would lose it.
    if (!provider::GetProfile(facts->provider).ReadsClaudeSettings) {
      return failOutcome(req, kServerError,
                         fmt::format("provider switching applies to claude agents only; this agent runs {}",
                                     facts->provider.empty() ? "an unknown provider" : facts->provider));
    }
    providerSnapshot snap = deriveProviderSnapshot(facts, roster, srv.providerCache());
    if (snap.writeMode == "read_only") return failOutcome(req, kServerError, snap.readOnlyReason);
    a = facts->record;
  }
  std::string dbPath = findCCSwitchDB(srv.homeRoot(), srv.us());
  if (dbPath.empty()) return failOutcome(req, kServerError, "cc-switch not found");

  std::lock_guard lock(srv.providerDBMu);
  // Whatever happens from here, the next read sees the files as they are.
  struct invalidateOnExit {
    providerDataCache& c;
    ~invalidateOnExit() { c.invalidate(); }
  } invalidate{srv.providerCache()};

  auto db = openDB(dbPath, CCSwitchAccess::ReadWrite);
  if (!db.ok()) return failOutcome(req, kServerError, db.error().Message());
  auto provider = readProvider(db->get(), p.providerId);
  if (!provider.ok()) return failOutcome(req, kServerError, provider.error().Message());
  auto settingsPath = claudeSettingsPath(svc);
  if (!settingsPath.ok()) return failOutcome(req, kServerError, settingsPath.error().Message());
  std::optional<std::string> before;
  if (common::Error e = EditClaudeSettings(
          *settingsPath, [&](json::Object& s) { mergeProviderSettings(s, provider->fragment); }, &before)) {
    return failOutcome(req, kServerError, e.Message());
  }
  if (common::Error e = selectProvider(db->get(), p.providerId)) {
    // The settings must not name a provider the store does not: put the old ones back.
    if (common::Error r = RestoreClaudeSettings(*settingsPath, before)) {
      common::Logf("[providerSwitch] restore {}: {}", *settingsPath, r);
    }
    return failOutcome(req, kServerError, e.Message());
  }
  srv.providerCache().invalidate();
  updateCCSwitchSettings(dbPath, p.providerId);
  std::string model = providerModel(provider->fragment);

  PostAction post;
  if (a) {
    std::string sid = m.GetResumeSessionID(p.agentId).value_or("");
    std::vector<std::string> args = a->Args();
    Launch l = svc.ResolveLaunch("claude", a->Cmd(), args, sid, model, svc.CurrentPermissionMode(args));
    common::Error e = srv.checkLaunchCommand(l.cmd);
    if (!e) e = m.RestartInPlace(p.agentId, l.provider, l.cmd, l.args, l.env);
    if (e) {
      common::Logf("[providerSwitch] restart agent {}: {}", p.agentId, e);
    } else {
      post = statusToOthers(h, p.agentId, "idle");
    }
  }
  json::Object result;
  result["ok"] = true;
  result["providerId"] = p.providerId;
  result["providerName"] = provider->name;
  result["model"] = model;
  return okOutcome(req, std::move(result), std::move(post));
}

// ---- provider.add

Outcome providerAdd(handler& h, const RPCRequest& req, const ProviderAddParams& p) {
  if (p.name.empty()) return failOutcome(req, kInvalidParams, "name is required");
  Server& srv = *h.server;
  std::lock_guard lock(srv.providerDBMu);
  std::string dbPath = findCCSwitchDB(srv.homeRoot(), srv.us());
  if (dbPath.empty()) {
    std::string home = fs::HomeDir();
    if (home.empty()) return failOutcome(req, kServerError, "open provider db: $HOME is not defined");
    dbPath = home + "/.cc-switch/cc-switch.db";
    // A failure shows in the open below.
    (void)fs::MkdirAll(fs::Dir(dbPath), kNewTokenDirMode);
  }
  auto db = openDB(dbPath, CCSwitchAccess::Create);
  if (!db.ok()) return failOutcome(req, kServerError, db.error().Message());
  if (sqlite3_exec(db->get(), kCreateProvidersTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failOutcome(req, kServerError, fmt::format("init provider db: {}", sqlite3_errmsg(db->get())));
  }
  std::string id = generateUUID();
  auto st = prepare(db->get(),
                    "INSERT INTO providers (id, app_type, name, settings_config, created_at, sort_index, meta, "
                    "is_current, in_failover_queue, cost_multiplier) VALUES (?, 'claude', ?, ?, ?, 0, '{}', 0, 0, '1.0')");
  if (!st.ok()) return failOutcome(req, kServerError, "insert provider: " + st.error().Message());
  bindText(st->get(), 1, id);
  bindText(st->get(), 2, p.name);
  bindText(st->get(), 3, newProviderFragment(p.baseUrl, p.authToken, p.model));
  sqlite3_bind_int64(st->get(), 4, static_cast<sqlite3_int64>(std::time(nullptr)));
  if (sqlite3_step(st->get()) != SQLITE_DONE) {
    return failOutcome(req, kServerError, fmt::format("insert provider: {}", sqlite3_errmsg(db->get())));
  }
  srv.providerCache().invalidate();
  json::Object result;
  result["ok"] = true;
  result["id"] = id;
  result["name"] = p.name;
  return okOutcome(req, std::move(result));
}

std::string maskToken(std::string_view token) {
  // Only the last four characters of a long token, enough to tell two apart.
  constexpr size_t kShownTail = 4, kMinLengthToShowTail = 16;
  if (token.size() < kMinLengthToShowTail) return "****";
  return "****" + std::string(token.substr(token.size() - kShownTail));
}

}  // namespace

namespace {

// The words of a key: split at anything not a letter or digit and where camel case starts a
// word ("primaryApiKey", "AWS_BEARER_TOKEN_BEDROCK", "HTTPToken"), lower-cased.
std::vector<std::string> keyWords(std::string_view key) {
  std::vector<std::string> words;
  std::string cur;
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (!isUpper(c) && !isLower(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    bool boundary = !cur.empty() && isUpper(c) &&
                    (isLower(key[i - 1]) || (i + 1 < key.size() && isLower(key[i + 1]) && isUpper(key[i - 1])));
    if (boundary) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// A key whose value is a credential: one of its words names a token, secret, password,
// credential, authorization, bearer, cookie, session or personal access token ("pat"), or the
// key ends in "key" or "key helper" (a command that prints one). "KEY_NAME" and "MAX_TOKENS"
// are not.
bool credentialKey(std::string_view key) {
  std::vector<std::string> words = keyWords(key);
  if (words.empty()) return false;
  for (const std::string& w : words) {
    for (std::string_view tail : {"token", "secret", "password", "passwd", "credential", "credentials", "auth",
                                  "authorization", "bearer", "cookie", "cookies"}) {
      if (w.ends_with(tail)) return true;
    }
    // Whole words only: "path" and "compat" are no personal access tokens.
    for (std::string_view word : {"pat", "session", "sessions"}) {
      if (w == word) return true;
    }
  }
  const std::string& last = words.back();
  if (last.ends_with("key") || last.ends_with("keyhelper")) return true;
  if (last == "helper" && words.size() > 1 && words[words.size() - 2].ends_with("key")) return true;
  // Its headers carry bearer tokens.
  return common::utf8::ToLower(key) == "anthropic_custom_headers";
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The query of a URL (after "?", up to "#" or its end) with the value of every parameter whose
// name is a credential's masked: "?key=", "?token=", "&api_key=", "access_token=".
std::string maskQuery(std::string_view query) {
  std::string out;
  size_t from = 0;
  while (from <= query.size()) {
    size_t amp = query.find('&', from);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(from, amp - from);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && credentialKey(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("****");
    } else {
      out.append(param);
    }
    if (amp == query.size()) break;
    out.push_back('&');
    from = amp + 1;
  }
  return out;
}

// Every "scheme://user:password@host" in `text` with its user information masked, and the
// credentials of its query. A password may hold an unencoded "/", "?" or "#": user information
// is what comes before the URL's last "@" when a ":" stands before its first "/", "?" or "#"
// and what follows that ":" is no port.
std::string maskURLs(std::string text) {
  constexpr std::string_view kURLEnd = "\" \t\r\n'<>";
  size_t from = 0;
  for (;;) {
    size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return text;
    size_t start = scheme + 3;
    size_t end = text.find_first_of(kURLEnd, start);
    if (end == std::string::npos) end = text.size();
    size_t delim = text.find_first_of("/?#", start);
    if (delim == std::string::npos || delim > end) delim = end;
    size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      size_t colon = text.find(':', start);
      const bool beforeDelim = at < delim;
      const bool passwordWithDelim =
          colon < delim && !isDigits(std::string_view(text).substr(colon + 1, delim - colon - 1));
      if (beforeDelim || passwordWithDelim) {
        text.replace(start, at - start, "****");
        end = end - (at - start) + 4;
        delim = text.find_first_of("/?#", start);
        if (delim == std::string::npos || delim > end) delim = end;
      }
    }
    size_t q = text.find('?', delim);
    if (q != std::string::npos && q < end) {
      size_t qEnd = text.find('#', q);
      if (qEnd == std::string::npos || qEnd > end) qEnd = end;
      std::string masked = maskQuery(std::string_view(text).substr(q + 1, qEnd - q - 1));
      end = end - (qEnd - q - 1) + masked.size();
      text.replace(q + 1, qEnd - q - 1, masked);
    }
    from = end;
  }
}

// Keys by their own shape, under whatever name: Anthropic's and OpenAI's "sk-", GitHub's
// tokens, Slack's "xox?-" and AWS access key ids.
const RE2& keyShapedValue() {
  static const RE2 re(
      R"(((?:^|[^A-Za-z0-9_-])((?:sk-[A-Za-z0-9_-]{16,})|(?:gh[pousr]_[A-Za-z0-9]{20,})|(?:github_pat_[A-Za-z0-9_]{20,})|)"
      R"((?:xox[abeoprs]-[A-Za-z0-9-]{10,})|(?:AKIA[0-9A-Z]{16}))))");
  return re;
}

// An authorization header's credentials written out as text: "Authorization: Bearer x",
// "Bearer x", "Basic x".
const RE2& headerCredential() {
  static const RE2 re(R"(((?i)(?:\b(?:proxy-)?authorization\s*[:=]\s*(?:(?:bearer|basic|token)\s+)?|\b(?:bearer|basic)\s+))([^\s"',;]+))");
  return re;
}

// `text` with each match's group `g` masked.
std::string maskMatches(const std::string& text, const RE2& re, int g) {
  std::string out;
  re2::StringPiece in(text);
  std::vector<re2::StringPiece> m(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  size_t pos = 0;
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    const re2::StringPiece& secret = m[static_cast<size_t>(g)];
    size_t sStart = static_cast<size_t>(secret.data() - text.data());
    out.append(text, pos, sStart - pos);
    out += maskToken(std::string_view(secret.data(), secret.size()));
    size_t next = sStart + secret.size();
    if (next == pos && m[0].empty()) {  // nothing consumed: step on
      if (pos < text.size()) out.push_back(text[pos]);
      ++next;
    }
    pos = next;
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

std::string maskText(std::string text) {
  text = maskURLs(std::move(text));
  text = maskMatches(text, headerCredential(), 2);
  return maskMatches(text, keyShapedValue(), 2);
}

bool emptyValue(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.as_string().empty());
}

void maskValue(json::Value& v) {
  if (!emptyValue(v)) v = maskToken(v.is_string() ? std::string_view(v.as_string()) : std::string_view());
}

// An option of a command line that names a secret ("--api-key", "-token"), and the value it
// carries itself ("--api-key=x"), if any.
bool credentialOption(std::string_view arg, std::string_view* inlineValue) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view name = arg.substr(arg.find_first_not_of('-'));
  size_t eq = name.find('=');
  *inlineValue = eq == std::string_view::npos ? std::string_view() : name.substr(eq + 1);
  return credentialKey(name.substr(0, eq));
}

// "NAME=value" of an environment given as text, whose name is a credential's.
bool credentialAssignment(std::string_view s, size_t* valueAt) {
  size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = s.substr(0, eq);
  auto ident = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  if (!std::all_of(name.begin(), name.end(), ident)) return false;
  *valueAt = eq + 1;
  return credentialKey(name);
}

void maskCredentials(json::Value& v);

// A list: command-line arguments (the value after an option that names a secret), an
// environment as "NAME=value" texts, as [name, value] pairs or as {name, value} objects.
void maskList(json::Array& a) {
  bool nextIsSecret = false;
  for (json::Value& e : a) {
    if (nextIsSecret) {
      nextIsSecret = false;
      if (e.is_string() && !e.as_string().starts_with("-")) {
        maskValue(e);
        continue;
      }
    }
    if (e.is_string()) {
      std::string_view s = e.as_string();
      std::string_view inlineValue;
      size_t valueAt = 0;
      if (credentialOption(s, &inlineValue)) {
        if (inlineValue.empty()) {
          nextIsSecret = s.find('=') == std::string_view::npos;
        } else {
          e = std::string(s.substr(0, s.size() - inlineValue.size())) + maskToken(inlineValue);
        }
        continue;
      }
      if (credentialAssignment(s, &valueAt)) {
        if (valueAt < s.size()) e = std::string(s.substr(0, valueAt)) + maskToken(s.substr(valueAt));
        continue;
      }
    } else if (e.is_array() && e.as_array().size() == 2 && e.as_array()[0].is_string() &&
               credentialKey(e.as_array()[0].as_string())) {
      maskValue(e.as_array()[1]);
      continue;
    } else if (e.is_object()) {
      json::Object& o = e.as_object();
      const json::Value* name = o.if_contains("name");
      if (!name) name = o.if_contains("key");
      if (name && name->is_string() && credentialKey(name->as_string())) {
        if (json::Value* val = o.if_contains("value")) maskValue(*val);
      }
    }
    maskCredentials(e);
  }
}

void maskCredentials(json::Value& v) {
  if (v.is_string()) {
    std::string masked = maskText(std::string(v.as_string()));
    if (masked != v.as_string()) v = masked;
  } else if (v.is_array()) {
    maskList(v.as_array());
  } else if (v.is_object()) {
    for (auto& [k, val] : v.as_object()) {
      if (!credentialKey(k)) {
        maskCredentials(val);
      } else {
        maskValue(val);
      }
    }
  }
}

}  // namespace

std::string maskedSettingsConfig(const std::string& settingsConfig) {
  auto v = json::Parse(settingsConfig);
  // Text that is no JSON object may still hold the token somewhere: none of it is sent.
  if (!v.ok() || !v->is_object()) return settingsConfig.empty() ? settingsConfig : maskToken("");
  maskCredentials(*v);
  // Always the object as parsed, never the stored text: a key written twice keeps only the
  // copy that was masked.
  return json::Marshal(*v);
}

void mergeProviderSettings(json::Object& settings, const json::Object& fragment) {
  if (const json::Value* fenv = fragment.if_contains("env"); fenv && fenv->is_object()) {
    json::Object env;
    if (const json::Value* senv = settings.if_contains("env"); senv && senv->is_object()) env = senv->as_object();
    for (const auto& [k, v] : fenv->as_object()) env[k] = v;
    settings["env"] = std::move(env);
  }
  for (const auto& [k, v] : fragment) {
    if (k != "env") settings[k] = v;
  }
}

std::string providerModel(const json::Object& fragment) {
  if (std::string m = json::GetString(fragment, "model"); !m.empty()) return m;
  if (const json::Object* env = json::GetObject(fragment, "env")) return json::GetString(*env, "ANTHROPIC_MODEL");
  return "";
}

std::string newProviderFragment(const std::string& baseUrl, const std::string& authToken, const std::string& model) {
  json::Object env;
  if (!baseUrl.empty()) env["ANTHROPIC_BASE_URL"] = baseUrl;
  if (!authToken.empty()) env[kAuthTokenKey] = authToken;
  if (!model.empty()) env["ANTHROPIC_MODEL"] = model;
  json::Object fragment;
  if (!env.empty()) fragment["env"] = std::move(env);
  if (!model.empty()) fragment["model"] = model;
  return json::Marshal(fragment);
}

void registerProviderMethods(MethodMap& t) {
  t["provider.list"] = withParams<ProviderListParams>(providerList);
  t["provider.switch"] = withParams<ProviderSwitchParams>(providerSwitch);
  t["provider.add"] = withParams<ProviderAddParams>(providerAdd);
}

}  // namespace korvid::ws
