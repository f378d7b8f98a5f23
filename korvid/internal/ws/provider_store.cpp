/*
 * Reads the cc-switch SQLite store and works out two provider ids: the one marked as selected, and
 * the one Claude's settings.json matches. The cache's get() drives it: it finds the store, loads
 * the rows, runs both lookups over that one set of rows and keeps the result for a short time.
 * Each lookup returns an id with a reason, and an empty id means none was found. Opening goes
 * through openCCSwitchDB, which checks the files before SQLite touches them.
 */
#include "korvid/internal/ws/provider_store.h"

#include <sqlite3.h>
#include <strings.h>

#include "common/fsutil.h"
#include "korvid/internal/ws/claude_settings.h"

namespace korvid::ws {

namespace json = common::json;
namespace fs = common::fs;
using common::Errorf;

namespace {

constexpr const char* kCCSwitchRel = "/.cc-switch/cc-switch.db";

}  // namespace

// The text is fetched before the length, since fetching may convert the value and the byte count
// then refers to the converted form. Using the length keeps embedded zero bytes. The column must
// not be NULL.
std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

common::Result<sqlite3*> openCCSwitchDB(const std::string& path, CCSwitchAccess access) {
  // SQLite's own open blocks on a FIFO, in the place of the store or of a file beside it.
  if (common::Error e = fs::CheckForeignFile(path)) {
    // A missing file is acceptable only in Create mode. ErrExist from the creation is ignored,
    // because another process may have made the file since the check.
    if (access != CCSwitchAccess::Create || !e.Is(fs::ErrNotExist)) return e;
    // A store we make holds tokens: only we may read it (SQLite gives its journals the same mode).
    if (common::Error c = fs::CreateFileExclusive(path, "", 0600); c && !c.Is(fs::ErrExist)) return c;
  }
  // These exist only at times, so a missing one is normal; any other finding stops the open.
  for (const char* companion : {"-wal", "-shm", "-journal"}) {
    common::Error e = fs::CheckForeignFile(path + companion);
    if (e && !e.Is(fs::ErrNotExist)) return e;
  }
  // SQLITE_OPEN_CREATE is left out, so SQLite itself never makes the file. NOMUTEX means that one
  // connection must not be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX | (access == CCSwitchAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite may return a handle even when opening fails, and it must still be closed. The message
    // is copied first because it belongs to the handle.
    sqlite3_close_v2(db);
    return Errorf("open {}: {}", path, msg);
  }
  sqlite3_busy_timeout(db, kCCSwitchBusyTimeoutMs);
  return db;
}

namespace {

// The column can hold any type, so each is judged by its own rule: numbers count when not zero,
// text only as "1" or "true" in any case. "TRUE" is current, "yes" is not, and neither is a blob,
// even one holding "1".
bool isCurrentTrue(const ProviderRow& r) {
  const json::Value& v = r.isCurrent;
  if (r.isCurrentBytes) return false;
  if (v.is_int64()) return v.as_int64() != 0;
  if (v.is_uint64()) return v.as_uint64() != 0;
  if (v.is_double()) return v.as_double() != 0;
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) {
    std::string_view s = v.as_string();
    return s == "1" || (s.size() == 4 && ::strncasecmp(s.data(), "true", 4) == 0);
  }
  return false;
}

}  // namespace

// The user's own store wins if it exists. One in another home must also pass trustedForeignFile
// for `us`, and the first that does is taken. Empty means none was found.
std::string findCCSwitchDB(const std::string& homeRoot, uid_t us) {
  if (std::string home = fs::HomeDir(); !home.empty()) {
    std::string own = home + kCCSwitchRel;
    if (fs::Exists(own)) return own;
  }
  for (const std::string& dir : otherHomes(homeRoot)) {
    std::string candidate = dir + kCCSwitchRel;
    if (fs::Exists(candidate) && trustedForeignFile(candidate, us)) return candidate;
  }
  return "";
}

common::Result<std::vector<ProviderRow>> loadProviderRows(const std::string& path) {
  auto opened = openCCSwitchDB(path, CCSwitchAccess::ReadOnly);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(*opened, sqlite3_close_v2);
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT id, name, is_current, settings_config FROM providers WHERE app_type = 'claude' "
      "ORDER BY sort_index ASC, name ASC";
  if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return Errorf("{}", sqlite3_errmsg(db.get()));
  // Declared after the connection and so destroyed before it: the statement is finalized first on
  // every return.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, sqlite3_finalize);
  std::vector<ProviderRow> rows;
  while (true) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Errorf("{}", sqlite3_errmsg(db.get()));
    // A NULL in the id, name or settings fails the whole load rather than skipping the row.
    // is_current may be NULL and then counts as not current.
    for (int col : {0, 1, 3}) {
      if (sqlite3_column_type(st.get(), col) == SQLITE_NULL)
        return Errorf("provider row: {} is null", sqlite3_column_name(st.get(), col));
    }
    ProviderRow r;
    r.id = columnText(st.get(), 0);
    r.name = columnText(st.get(), 1);
    r.settingsConfig = columnText(st.get(), 3);
    switch (sqlite3_column_type(st.get(), 2)) {
      case SQLITE_INTEGER: r.isCurrent = sqlite3_column_int64(st.get(), 2); break;
      case SQLITE_FLOAT: r.isCurrent = sqlite3_column_double(st.get(), 2); break;
      case SQLITE_TEXT: r.isCurrent = columnText(st.get(), 2); break;
      case SQLITE_BLOB: {
        const char* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 2));
        // SQLite returns a null pointer for an empty blob, which std::string must not be given.
        r.isCurrent = std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 2)));
        r.isCurrentBytes = true;
        break;
      }
      default: r.isCurrent = nullptr;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// If several rows are marked, the first wins; as loaded here, that is the lowest sort_index, then
// the name.
ProviderLookup currentProviderFromRows(const std::vector<ProviderRow>& rows) {
  for (const auto& r : rows) {
    if (isCurrentTrue(r)) return {r.id, "derived from cc-switch is_current"};
  }
  return {"", "cc-switch current provider not set"};
}

ProviderLookup runtimeProviderFromRows(const std::vector<ProviderRow>& rows, const AgentService& svc) {
  std::string path = svc.FindClaudeSettings();
  if (path.empty()) return {"", "settings.json not found"};
  if (!fs::Exists(path)) return {"", "settings.json not found"};
  auto settings = ReadClaudeSettings(path);
  if (!settings.ok()) {
    // Told apart by the start of the error text, so the wording in ReadClaudeSettings and this
    // prefix must change together.
    bool parse = settings.error().Message().starts_with("parse ");
    return {"", parse ? "parse settings.json failed" : "read settings.json failed"};
  }
  json::Object env;
  if (const json::Object* e = json::GetObject(*settings, "env")) env = *e;
  std::string model;
  if (const json::Value* m = settings->if_contains("model"); m && m->is_string()) model = m->as_string();
  // The first row that matches decides. Rows with empty or unparsable settings are passed over, so
  // one bad row does not hide the others.
  for (const auto& r : rows) {
    if (r.settingsConfig.empty()) continue;
    auto cfg = json::ParseObject(r.settingsConfig);
    if (!cfg.ok()) continue;
    (*cfg)["id"] = r.id;
    std::string id = svc.ProviderIDFromConfig(json::Marshal(*cfg), env, model);
    if (!id.empty()) return {id, "matched by settings.json env"};
  }
  return {"", "runtime settings did not match any provider"};
}

providerDataCache::providerDataCache(std::shared_ptr<const agentService> svc, Clock clock)
    : svc_(std::move(svc)), clock_(std::move(clock)) {}

// The lock is held during the read, so callers arriving together wait for one result instead of
// each opening the store. A failed read or a missing store is kept just as long as a good one.
ProviderData providerDataCache::get() {
  std::lock_guard lock(mu_);
  auto now = clock_();
  if (filled_ && now - at_ < kProviderCacheTTL) return data_;
  ProviderData d;
  if (std::string path = findCCSwitchDB(svc_->homeRoot(), svc_->us()); !path.empty()) {
    auto rows = loadProviderRows(path);
    if (rows.ok()) {
      d.ok = true;
      d.rows = std::move(*rows);
      auto cur = currentProviderFromRows(d.rows);
      auto run = runtimeProviderFromRows(d.rows, *svc_);
      d.currentID = cur.id;
      d.currentReason = cur.reason;
      d.runtimeID = run.id;
      d.runtimeReason = run.reason;
    } else {
      d.errorMessage = "read cc-switch db: " + rows.error().Message();
    }
  }
  data_ = std::move(d);
  filled_ = true;
  at_ = now;
  return data_;
}

// Clearing filled_ is what forces the next get() to read again, however recent the last read was.
void providerDataCache::invalidate() {
  std::lock_guard lock(mu_);
  data_ = {};
  filled_ = false;
  at_ = {};
}

}  // namespace korvid::ws
