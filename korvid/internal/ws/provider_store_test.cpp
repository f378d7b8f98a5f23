/*
 * Exercises the provider lookup on real SQLite files in temporary folders: which store is found,
 * which rows come back and in what order, which provider is current or running, and how long one
 * read is kept. Stores are written with plain sqlite3 calls, apart from the reading code being
 * checked. HOME is pointed at a temporary folder wherever a test depends on it, so no store or
 * settings of the person running the tests take part. Time in the cache test is a local variable
 * moved by hand, so nothing sleeps.
 */
#include "korvid/internal/ws/provider_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "common/fsutil.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Only id, app_type, name and settings_config are NOT NULL without a default, so every insert into
// this table has to give those four.
constexpr const char* kTable =
    "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT "
    "NULL, website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT, icon_color "
    "TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0, in_failover_queue BOOLEAN NOT NULL "
    "DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0', limit_daily_usd TEXT, limit_monthly_usd TEXT, "
    "provider_type TEXT, PRIMARY KEY (id, app_type));";

// A cc-switch store at `path` holding the table and whatever `sql` adds.
void makeStore(const std::string& path, const std::string& sql, bool table = true) {
  // sqlite3_open creates a missing file but not the folders above it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // With `table` false and `sql` empty no statement runs, which leaves a store without a providers
  // table.
  std::string all = (table ? std::string(kTable) : std::string()) + sql;
  EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> ids(const std::vector<ProviderRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// `env` reads home.path() as it is built, so `home` has to be declared first; destruction then
// runs the other way round.
struct Homes {
  TempDir home, others;
  ScopedEnv env{"HOME", home.path()};
  std::string own() const { return home.file(".cc-switch/cc-switch.db"); }
  std::string of(const std::string& user) const { return others.file(user + "/.cc-switch/cc-switch.db"); }
};

TEST(CCSwitchStore, Location) {
  Homes h;
  EXPECT_EQ(findCCSwitchDB(h.others.path()), "");
  // dev2 is made before dev1, so the answer dev1 below shows name order and not creation order.
  makeStore(h.of("dev2"), "");
  makeStore(h.of("dev1"), "");
  // dev0 sorts first and leads to a good store, yet dev1 is expected: a home that is a symlink is
  // passed over.
  std::filesystem::create_symlink(h.others.file("dev2"), h.others.file("dev0"));
  EXPECT_EQ(findCCSwitchDB(h.others.path()), h.of("dev1"));
  // Anyone could have written this one: it is passed over.
  ::chmod(h.of("dev1").c_str(), 0666);
  EXPECT_EQ(findCCSwitchDB(h.others.path()), h.of("dev2"));
  makeStore(h.own(), "");
  EXPECT_EQ(findCCSwitchDB(h.others.path()), h.own());
  // Our own store is found even when the folder of other homes does not exist.
  EXPECT_EQ(findCCSwitchDB(h.others.file("missing")), h.own());
}

TEST(CCSwitchStore, RowsOrderAndSelection) {
  TempDir d;
  std::string db = d.file("cc.db");
  makeStore(db,
            "INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) VALUES "
            "('b0', 'claude', 'b', '{}', 0, 0), ('a0', 'claude', 'a', '{}', 0, 'yes'),"
            "('n1', 'claude', 'z', '{}', NULL, 0), ('x', 'codex', 'x', '{}', -5, 1),"
            "('c1', 'claude', 'c', '{}', 1, 'TRUE'), ('c2', 'claude', 'd', '{}', 2, 1);");
  auto rows = loadProviderRows(db);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The null sort_index comes first, a0 precedes b0 at equal index 0 although inserted later, and
  // x is left out as another app's row despite its index of -5.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"n1", "a0", "b0", "c1", "c2"}));
  // a0 comes earlier, but 'yes' does not count as set; c1 and c2 both count, and the earlier row
  // wins.
  auto cur = currentProviderFromRows(*rows);
  EXPECT_EQ(cur.id, "c1");
  EXPECT_EQ(cur.reason, "derived from cc-switch is_current");

  struct Case {
    std::string cell;  // SQL literal of is_current
    bool current;
  };
  // Any nonzero number counts, but text only as '1' or as "true" in any letter case, so 2 would
  // pass where '2' does not. The blob x'31' is the byte of the character 1 and is still refused.
  const Case cases[] = {{"1", true},      {"-3", true},     {"0.5", true},      {"'1'", true},
                        {"'tRuE'", true}, {"0", false},     {"0.0", false},     {"'yes'", false},
                        {"''", false},    {"'2'", false},   {"x'31'", false},   {"NULL", false}};
  for (const auto& c : cases) {
    // Each case creates its own providers table, which would fail in a file that already has one.
    // The is_current column there has no type, so '1' stays text; the BOOLEAN column of kTable
    // would turn it into the integer 1.
    TempDir one;
    // NOT NULL is cc-switch's rule, not the daemon's: a store without it may hold null.
    makeStore(one.file("cc.db"),
              "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, sort_index INTEGER, "
              "is_current);INSERT INTO providers VALUES ('p', 'claude', 'n', '{}', 0, " + c.cell + ");",
              false);
    auto r = loadProviderRows(one.file("cc.db"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(currentProviderFromRows(*r).id, c.current ? "p" : "") << c.cell;
  }
  EXPECT_EQ(currentProviderFromRows({}).reason, "cc-switch current provider not set");
}

TEST(CCSwitchStore, ReadFailures) {
  TempDir d;
  struct Case {
    std::string sql;
    bool table;
    std::string wantIn;
  };
  // The second case brings its own table because kTable's NOT NULL would refuse the null name at
  // insert.
  const Case cases[] = {
      {"", false, "no such table: providers"},
      {"CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, sort_index INTEGER, "
       "is_current);INSERT INTO providers VALUES ('p', 'claude', NULL, '{}', 0, 1);",
       false, "name is null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string db = d.file(std::to_string(n++) + ".db");
    makeStore(db, c.sql, c.table);
    auto r = loadProviderRows(db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.wantIn), std::string::npos) << r.error().Message();
  }
  // A path without a file is an error, not an empty list of rows.
  EXPECT_FALSE(loadProviderRows(d.file("none.db")).ok());
}

// The store belongs to cc-switch: a reader leaves its journal mode and its bytes alone.
TEST(CCSwitchStore, ReadingChangesNothing) {
  TempDir d;
  std::string db = d.file("cc.db");
  makeStore(db, "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'n', '{}');");
  // Taken after makeStore has closed its handle, so a difference later can only come from the
  // read.
  std::string before = *common::fs::ReadFile(db);
  ASSERT_TRUE(loadProviderRows(db).ok());
  EXPECT_EQ(*common::fs::ReadFile(db), before);
  EXPECT_FALSE(common::fs::Exists(db + "-wal"));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // WAL mode is recorded in the database file itself, so this new handle would report it had the
  // reader switched modes. "delete" is SQLite's default.
  sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "delete");
  // The text compared above belongs to the statement and is gone after this call.
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(RuntimeProvider, SettingsAgainstRows) {
  TempDir home, homes;
  ScopedEnv env("HOME", home.path());
  agentService svc(homes.path());
  // The id doubles as the name, and is_current is 0 throughout, so a match can rest on the
  // settings text alone.
  auto row = [](std::string id, std::string cfg) { return ProviderRow{id, id, 0, false, cfg}; };
  const std::vector<ProviderRow> rows = {
      row("empty", ""),
      row("nullcfg", "null"),
      row("list", "[]"),
      row("other", R"({"env":{"ANTHROPIC_BASE_URL":"https://other"}})"),
      row("a", R"({"env":{"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"t"},"model":"m"})"),
      row("any", R"({"env":{}})"),
  };
  // Has to run before the loop below writes the file.
  EXPECT_EQ(runtimeProviderFromRows(rows, svc).reason, "settings.json not found");

  struct Case {
    std::string settings;
    std::string id, reason;
  };
  // The model may stand at the top level or as ANTHROPIC_MODEL in env; both match row "a". A null
  // or empty file counts as settings with nothing in them, while an array or cut-off JSON is a
  // parse failure.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"t"},"model":"m"})", "a",
       "matched by settings.json env"},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_MODEL":"m"}})", "a",
       "matched by settings.json env"},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://b"}})", "any", "matched by settings.json env"},
      {"null", "any", "matched by settings.json env"},
      {"", "any", "matched by settings.json env"},
      {"[1]", "", "parse settings.json failed"},
      {"{", "", "parse settings.json failed"},
  };
  for (const auto& c : cases) {
    home.write(".claude/settings.json", c.settings);
    auto got = runtimeProviderFromRows(rows, svc);
    EXPECT_EQ(got.id, c.id) << c.settings;
    EXPECT_EQ(got.reason, c.reason) << c.settings;
  }
  home.write(".claude/settings.json", "{}");
  // rows[3] is "other", whose base URL the empty settings lack.
  auto none = runtimeProviderFromRows({rows[3]}, svc);
  EXPECT_EQ(none.reason, "runtime settings did not match any provider");
  std::filesystem::remove(home.file(".claude/settings.json"));
  // A folder in the file's place exists but cannot be read as a file, even by root, which sets
  // this reason apart from "not found".
  std::filesystem::create_directory(home.file(".claude/settings.json"));
  EXPECT_EQ(runtimeProviderFromRows(rows, svc).reason, "read settings.json failed");
}

TEST(ProviderCache, OneReadASecondFailuresIncluded) {
  Homes h;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures `now` by reference, so adding to `now` moves the cache's time.
  providerDataCache cache(std::make_shared<agentService>(h.others.path()), [&] { return now; });

  ProviderData none = cache.get();
  EXPECT_FALSE(none.ok);
  // An empty message with ok false means there is no store; a failed read carries a message.
  EXPECT_EQ(none.errorMessage, "");

  // A store that appears within the second is not seen until the entry expires.
  makeStore(h.own(), "INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES "
                     "('p', 'claude', 'n', '{}', 1);");
  now += 999ms;
  EXPECT_FALSE(cache.get().ok);
  // Now exactly 1s after the first read: 999ms still gave the kept entry, 1000ms reads again.
  now += 1ms;
  ProviderData d = cache.get();
  ASSERT_TRUE(d.ok) << d.errorMessage;
  EXPECT_EQ(d.currentID, "p");
  EXPECT_EQ(d.runtimeReason, "settings.json not found");

  // A broken store: its error is kept for the second, then read again.
  std::filesystem::remove(h.own());
  makeStore(h.own(), "", false);
  // The store is already broken, but the good entry has not expired.
  EXPECT_TRUE(cache.get().ok);
  // Forces a new read without moving the clock.
  cache.invalidate();
  ProviderData failed = cache.get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.errorMessage, "read cc-switch db: no such table: providers");
  // Adds the missing table to the existing file, so the store is sound again while the kept error
  // is still the answer.
  makeStore(h.own(), "");
  EXPECT_EQ(cache.get().errorMessage, failed.errorMessage);
  now += 1s;
  EXPECT_TRUE(cache.get().ok);
}

}  // namespace
}  // namespace korvid::ws
