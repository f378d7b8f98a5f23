// provider.list, provider.switch and provider.add over a real connection, on a cc-switch store
// built here.
#include "korvid/internal/ws/provider_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
using testutil::Client;
using testutil::Daemon;
using testutil::errorCode;
using testutil::errorMessage;
using testutil::resultObject;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAlphaToken = "sk-alpha-0123456789abcdef";
constexpr const char* kSettings =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://old.example","ANTHROPIC_AUTH_TOKEN":"sk-alpha-0123456789abcdef","KEEP":"1"},"theme":"dark"})";

// Runs SQL on a store file, as cc-switch would have left it.
void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string queryText(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  sqlite3_exec(
      db, text.c_str(),
      [](void* o, int n, char** v, char**) {
        auto* s = static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "|" : ";");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

struct Store {
  explicit Store(Daemon& d) : db(d.home.file(".cc-switch/cc-switch.db")), settings(d.home.file(".claude/settings.json")) {
    std::filesystem::create_directories(d.home.file(".cc-switch"));
    sql(db, std::string(R"(
      CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,
        settings_config TEXT NOT NULL, website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER,
        notes TEXT, icon TEXT, icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
        in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
        limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT, PRIMARY KEY (id, app_type));
      INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) VALUES ('p1', 'claude',
        'Alpha', '{"env":{"ANTHROPIC_BASE_URL":"https://old.example","ANTHROPIC_AUTH_TOKEN":")") +
                    kAlphaToken + R"("}}', 1, 1);
      INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) VALUES ('p2', 'claude',
        'Beta', '{"env":{"ANTHROPIC_BASE_URL":"https://new.example"},"model":"beta-model"}', 0, 0);
      INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) VALUES ('c1', 'codex',
        'Other', '{}', 0, 1);)");
    d.home.write(".claude/settings.json", kSettings);
  }
  std::string selection() const { return queryText(db, "SELECT id, is_current FROM providers ORDER BY id"); }
  std::string settingsBytes() const { return common::fs::ReadFile(settings).value_or("<none>"); }
  std::string db, settings;
};

std::vector<std::string> providerIDs(const json::Object& list) {
  std::vector<std::string> out;
  if (const json::Array* a = json::GetArray(list, "providers")) {
    for (const auto& v : *a) out.push_back(json::GetString(v.as_object(), "id"));
  }
  return out;
}

TEST(ProviderList, StoreOrderCurrentRowMaskedTokensAndAddedRows) {
  Daemon d;
  Store s(d);
  auto c = d.client();
  json::Object resp = c->call("provider.list");
  EXPECT_THAT(json::Marshal(resp), Not(HasSubstr(kAlphaToken)));
  json::Object r = resultObject(resp);
  EXPECT_EQ(providerIDs(r), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(json::GetString(r, "current"), "p1");
  EXPECT_EQ(json::GetString(r, "providerScope"), "standalone");
  EXPECT_EQ(json::GetString(r, "providerWriteMode"), "read_only");
  EXPECT_EQ(json::GetString(r, "providerReadOnlyReason"), "agentId is required to determine safe provider switching");
  const json::Object& alpha = json::GetArray(r, "providers")->at(1).as_object();
  EXPECT_EQ(json::Marshal(alpha),
            R"({"id":"p1","is_current":1,"name":"Alpha","settings_config":"{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"****cdef\",\"ANTHROPIC_BASE_URL\":\"https://old.example\"}}"})");

  r = resultObject(c->call("provider.list", {{"agentId", "nobody"}}));
  EXPECT_EQ(json::GetString(r, "providerReadOnlyReason"), "agent not found");

  // Read again at once: the add empties the cache.
  json::Object added = resultObject(c->call("provider.add", {{"name", "Gamma"}}));
  EXPECT_EQ(json::GetString(added, "name"), "Gamma");
  r = resultObject(c->call("provider.list"));
  ASSERT_EQ(providerIDs(r).size(), 3u);
  const json::Object& gamma = json::GetArray(r, "providers")->at(1).as_object();  // sort_index 0, then name
  EXPECT_EQ(json::Marshal(gamma), fmt::format(R"({{"id":"{}","is_current":0,"name":"Gamma","settings_config":"{{}}"}})",
                                              json::GetString(added, "id")));
}

TEST(ProviderList, NoCredentialAnywhereInTheFrame) {
  Daemon d;
  Store s(d);
  const std::vector<std::string> secrets = {"sk-first-copy-0123456789", "sk-api-key-0123456789", "gh-token-0123456789",
                                            "vault-secret-0123456789", "sk-alpha-0123456789"};
  sql(s.db, R"(INSERT INTO providers (id, app_type, name, settings_config, sort_index, is_current) VALUES
      ('r1', 'claude', 'Repeated', '{"env":{"ANTHROPIC_AUTH_TOKEN":"sk-first-copy-0123456789",
                                          "ANTHROPIC_AUTH_TOKEN":"sk-second-copy-0123456789"}}', 2, 0),
      ('r2', 'claude', 'ApiKey', '{"env":{"ANTHROPIC_API_KEY":"sk-api-key-0123456789"}}', 3, 0),
      ('r3', 'claude', 'Others', '{"env":{"GITHUB_TOKEN":"gh-token-0123456789","VAULT_SECRET":"vault-secret-0123456789"},
                                  "model":"m"}', 4, 0);)");
  auto c = d.client();
  std::string frame = json::Marshal(c->call("provider.list"));
  ASSERT_THAT(frame, HasSubstr("ApiKey"));
  for (const std::string& secret : secrets) EXPECT_THAT(frame, Not(HasSubstr(secret))) << secret;
}

// A settings file that is a dotfile manager's link stays one: the switch writes its target,
// which keeps its mode; a target not made yet is created for the token's eyes only.
TEST(ProviderSwitch, SettingsBehindALinkAreWrittenThrough) {
  Daemon d;
  Store s(d);
  auto c = d.client();
  const std::string dotfile = d.home.write("dotfiles/claude-settings.json", kSettings, 0644);
  ASSERT_EQ(::unlink(s.settings.c_str()), 0);
  ASSERT_EQ(::symlink("../dotfiles/claude-settings.json", s.settings.c_str()), 0);
  EXPECT_EQ(json::Marshal(resultObject(c->call("provider.switch", {{"providerId", "p2"}}))),
            R"({"model":"beta-model","ok":true,"providerId":"p2","providerName":"Beta"})");
  struct stat st{};
  ASSERT_EQ(::lstat(s.settings.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_THAT(common::fs::ReadFile(dotfile).value_or(""), HasSubstr(R"("ANTHROPIC_BASE_URL": "https://new.example")"));
  ASSERT_EQ(::stat(dotfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::unlink(s.settings.c_str()), 0);
  ASSERT_EQ(::symlink("../dotfiles/not-yet.json", s.settings.c_str()), 0);
  resultObject(c->call("provider.switch", {{"providerId", "p1"}}));
  ASSERT_EQ(::lstat(s.settings.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(d.home.file("dotfiles/not-yet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(common::fs::ReadFile(d.home.file("dotfiles/not-yet.json")).value_or(""), HasSubstr(kAlphaToken));
}

TEST(ProviderSwitch, MergesIntoClaudeSettingsAndFlipsTheSelection) {
  Daemon d;
  Store s(d);
  auto c = d.client();
  auto other = d.client();
  json::Object r = resultObject(c->call("provider.switch", {{"providerId", "p2"}}));
  EXPECT_EQ(json::Marshal(r), R"({"model":"beta-model","ok":true,"providerId":"p2","providerName":"Beta"})");
  EXPECT_EQ(s.settingsBytes(), "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-alpha-0123456789abcdef\",\n"
                               "    \"ANTHROPIC_BASE_URL\": \"https://new.example\",\n    \"KEEP\": \"1\"\n  },\n"
                               "  \"model\": \"beta-model\",\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(s.selection(), "c1|1;p1|0;p2|1;");
  EXPECT_FALSE(common::fs::Exists(d.home.file(".cc-switch/settings.json")));
  EXPECT_EQ(json::GetString(resultObject(c->call("provider.list")), "current"), "p2");

  d.home.write(".cc-switch/settings.json", R"({"currentProviderClaude":"p2","theme":"<x>"})", 0640);
  r = resultObject(c->call("provider.switch", {{"providerId", "p1"}}));
  EXPECT_EQ(json::GetString(r, "model"), "");
  EXPECT_EQ(*common::fs::ReadFile(d.home.file(".cc-switch/settings.json")),
            "{\n  \"currentProviderClaude\": \"p1\",\n  \"theme\": \"\\u003cx\\u003e\"\n}");
  struct stat st{};
  ::stat(d.home.file(".cc-switch/settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(s.selection(), "c1|1;p1|1;p2|0;");
  EXPECT_TRUE(other->events("agent.status_changed").empty());
}

TEST(ProviderSwitch, RefusalsLeaveEveryFileAsItWas) {
  Daemon d;
  Store s(d);
  d.fakeCLI("claude");
  d.fakeCLI("codex");
  auto c = d.client();
  auto created = [&](const char* provider) {
    return json::GetString(resultObject(c->call("agent.create", {{"provider", provider}})), "id");
  };
  std::string attached = created("claude");
  d.manager->Get(attached)->SetAttachInputRoute(agent::AttachMode::Tmux, false, "", "%1");
  std::string shareA = created("claude"), shareB = created("claude");
  ASSERT_FALSE(d.manager->UpdateResumeSessionID(shareA, "shared"));
  ASSERT_FALSE(d.manager->UpdateResumeSessionID(shareB, "shared"));
  d.manager->Get(shareA)->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only", "");
  std::string codex = created("codex");

  struct Case {
    json::Object params;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"agentId", attached}}, -32602, "providerId is required"},
      {{{"providerId", "p2"}, {"agentId", attached}}, -32000, "attached runtime cannot guarantee immediate provider switch"},
      {{{"providerId", "p2"}, {"agentId", shareB}}, -32000, "provider scope is inherited from root session"},
      {{{"providerId", "p2"}, {"agentId", codex}}, -32000,
       "provider switching applies to claude agents only; this agent runs codex"},
      {{{"providerId", "p2"}, {"agentId", "nobody"}}, -32000, "agent not found"},
      {{{"providerId", "c1"}}, -32000, "provider not found: c1"},
      {{{"providerId", 5}}, -32602, "invalid params"},
  };
  for (const Case& tc : cases) {
    json::Object resp = c->call("provider.switch", tc.params);
    EXPECT_EQ(errorCode(resp), tc.code) << json::Marshal(tc.params);
    EXPECT_EQ(errorMessage(resp), tc.message) << json::Marshal(tc.params);
    EXPECT_EQ(s.settingsBytes(), kSettings);
    EXPECT_EQ(s.selection(), "c1|1;p1|1;p2|0;");
  }
}

TEST(ProviderSwitch, AFailedSelectionPutsTheOldSettingsBack) {
  Daemon d;
  Store s(d);
  sql(s.db, "CREATE TRIGGER no_switch BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'store is locked'); END;");
  auto c = d.client();
  EXPECT_EQ(json::GetString(resultObject(c->call("provider.list")), "current"), "p1");
  json::Object resp = c->call("provider.switch", {{"providerId", "p2"}});
  EXPECT_EQ(errorMessage(resp), "update provider selection: store is locked");
  EXPECT_EQ(s.settingsBytes(), kSettings);

  // Without a settings file to begin with, none is left behind.
  std::filesystem::remove(s.settings);
  resp = c->call("provider.switch", {{"providerId", "p2"}});
  EXPECT_EQ(errorMessage(resp), "update provider selection: store is locked");
  EXPECT_FALSE(common::fs::Exists(s.settings));
  json::Object r = resultObject(c->call("provider.list"));
  EXPECT_EQ(json::GetString(r, "current"), "p1");
  EXPECT_EQ(json::GetString(r, "runtimeProviderId"), "");
}

TEST(ProviderSwitch, RestartsTheNamedClaudeAgentWithTheModel) {
  Daemon d;
  Store s(d);
  d.fakeCLI("claude");
  auto c = d.client();
  auto other = d.client();
  std::string id = json::GetString(resultObject(c->call("agent.create", {{"provider", "claude"}})), "id");
  size_t seen = other->statusCount(id, "idle");
  json::Object r = resultObject(c->call("provider.switch", {{"providerId", "p2"}, {"agentId", id}}));
  EXPECT_EQ(json::GetString(r, "model"), "beta-model");
  // A print-mode Claude starts with its next message, on the command line the restart left.
  EXPECT_THAT(d.manager->Get(id)->Args(), ::testing::IsSupersetOf({"--model", "beta-model"}));
  EXPECT_TRUE(other->waitStatus(id, "idle", seen + 1));
}

TEST(ProviderAdd, CreatesAMissingStoreForUsOnly) {
  Daemon d;
  auto c = d.client();
  json::Object none = resultObject(c->call("provider.list", {{"agentId", "x"}}));
  EXPECT_EQ(json::Marshal(none),
            R"({"current":"","providerReadOnlyReason":"provider state unavailable","providerScope":"standalone",)"
            R"("providerState":"unknown","providerStateReason":"provider state unavailable","providerWriteMode":"read_only",)"
            R"("providers":[],"runtimeProviderId":""})");
  EXPECT_EQ(errorMessage(c->call("provider.switch", {{"providerId", "p1"}})), "cc-switch not found");
  EXPECT_EQ(errorMessage(c->call("provider.add", {{"baseUrl", "x"}})), "name is required");

  json::Object added = resultObject(
      c->call("provider.add", {{"name", "Mine"}, {"baseUrl", "https://x/<a>&"}, {"authToken", "tok"}, {"model", "m"}}));
  const std::string db = d.home.file(".cc-switch/cc-switch.db");
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.home.file(".cc-switch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(queryText(db, "SELECT id, app_type, name, settings_config, sort_index, meta, is_current, in_failover_queue, "
                          "cost_multiplier, website_url FROM providers"),
            json::GetString(added, "id") +
                R"(|claude|Mine|{"env":{"ANTHROPIC_AUTH_TOKEN":"tok","ANTHROPIC_BASE_URL":"https://x/\u003ca\u003e\u0026",)"
                R"("ANTHROPIC_MODEL":"m"},"model":"m"}|0|{}|0|0|1.0|NULL;)");
  EXPECT_EQ(queryText(db, "PRAGMA journal_mode"), "delete;");
  json::Object r = resultObject(c->call("provider.list"));
  EXPECT_EQ(providerIDs(r), (std::vector<std::string>{json::GetString(added, "id")}));
}

TEST(ProviderSettings, MaskingAndMerging) {
  struct Mask {
    std::string in, out;
  };
  const std::vector<Mask> masks = {
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"short"}})", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"****"}})"},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":7}})", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"****"}})"},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":""}, "b": 1})", R"({"b":1,"env":{"ANTHROPIC_AUTH_TOKEN":""}})"},
      // The parser keeps the last of a repeated key: the stored text would still hold the first.
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-first-0123456789abcd","ANTHROPIC_AUTH_TOKEN":"sk-last-0123456789wxyz"}})",
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"****wxyz"}})"},
      {R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-api-0123456789abcd","AWS_SECRET":"s3","my_token":{"a":1},)"
       R"("DB_PASSWORD":"pw","ANTHROPIC_CUSTOM_HEADERS":"Authorization: Bearer x","ANTHROPIC_MODEL":"m"}})",
       R"({"env":{"ANTHROPIC_API_KEY":"****abcd","ANTHROPIC_CUSTOM_HEADERS":"****er x","ANTHROPIC_MODEL":"m",)"
       R"("AWS_SECRET":"****","DB_PASSWORD":"****","my_token":"****"}})"},
      {R"({ "env" : { "KEY_NAME" : "plain", "MAX_TOKENS": "8" } })", R"({"env":{"KEY_NAME":"plain","MAX_TOKENS":"8"}})"},
      // By what the key names, in any case and at any depth, not only under env.
      {R"({"env":{"AWS_BEARER_TOKEN_BEDROCK":"bedrock-0123456789abcd"},"apiKeyHelper":"print-key.sh",)"
       R"("apiKey":"k1","primaryApiKey":"k2","profiles":[{"env":{"OPENAI_API_KEY":"k3","ClientSecret":"k4"}}],)"
       R"("aws":{"credentials":{"id":"a","key":"b"}},"HTTPToken":"k5","x":{"apikey":"k6","keyHelper":"k7"}})",
       R"({"HTTPToken":"****","apiKey":"****","apiKeyHelper":"****","aws":{"credentials":"****"},)"
       R"("env":{"AWS_BEARER_TOKEN_BEDROCK":"****abcd"},"primaryApiKey":"****",)"
       R"("profiles":[{"env":{"ClientSecret":"****","OPENAI_API_KEY":"****"}}],"x":{"apikey":"****","keyHelper":"****"}})"},
      // A password in a URL, wherever the URL stands; one without user information stays.
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://u:SECRET@proxy.example:8443/v1?a=b"},)"
       R"("note":"via http://SECRET2@a.example and https://plain.example/x@y","n":["ftp://u:p@h"]})",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://****@proxy.example:8443/v1?a=b"},)"
       R"("n":["ftp://****@h"],"note":"via http://****@a.example and https://plain.example/x@y"})"},
      {R"({"env":"x"})", R"({"env":"x"})"},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-0123456789abcdef"},)", "****"},
      {R"(["sk-0123456789abcdef"])", "****"},
      {"", ""},
  };
  for (const Mask& m : masks) EXPECT_EQ(maskedSettingsConfig(m.in), m.out) << m.in;

  // Secrets by their name, their own shape, their place in a URL, a header text or a command
  // line, and environments given as lists.
  const std::vector<Mask> shapes = {
      {R"({"env":{"ANTHROPIC_AUTH":"a1","OPENAI_BEARER":"b1","GITHUB_PAT":"c1","SESSION_COOKIE":"d1"}})",
       R"({"env":{"ANTHROPIC_AUTH":"****","GITHUB_PAT":"****","OPENAI_BEARER":"****","SESSION_COOKIE":"****"}})"},
      {R"({"headers":{"Authorization":"e1","auth":"f1","cookie":"g1"},"path":"/p","compat":"c"})",
       R"({"compat":"c","headers":{"Authorization":"****","auth":"****","cookie":"****"},"path":"/p"})"},
      {R"({"a":"sk-ant-api03-0123456789abcdefWXYZ","b":"sk-proj0123456789abcd","c":"ghp_0123456789abcdefghijKLMN",)"
       R"("d":"xoxb-1234567890-abcd","e":"AKIAABCDEFGHIJKLMNOP","f":"task-list and risk-free"})",
       R"({"a":"****WXYZ","b":"****abcd","c":"****KLMN","d":"****abcd","e":"****MNOP","f":"task-list and risk-free"})"},
      {R"({"u":"https://h.example/v1?key=SECRET1&model=m","v":"see http://h/x?token=S2#frag",)"
       R"("w":"https://h/?api_key=S3&access_token=S4"})",
       R"({"u":"https://h.example/v1?key=****\u0026model=m","v":"see http://h/x?token=****#frag",)"
       R"("w":"https://h/?api_key=****\u0026access_token=****"})"},
      {R"({"a":"https://u:pa#ss@h.example/x","b":"https://u:pa?ss@h","c":"https://u:pa/ss@h/v1",)"
       R"("d":"https://h.example:8443/v1","e":"https://plain.example/x@y"})",
       R"({"a":"https://****@h.example/x","b":"https://****@h","c":"https://****@h/v1",)"
       R"("d":"https://h.example:8443/v1","e":"https://plain.example/x@y"})"},
      {R"({"h":"Authorization: Bearer abc.def-ghi","i":"x-extra: 1, authorization=Basic dXNlcjpwYXNz"})",
       R"({"h":"Authorization: Bearer ****","i":"x-extra: 1, authorization=Basic ****"})"},
      {R"({"args":["--api-key","k1","--model","m","--token=k2","-v","--password","--x"]})",
       R"({"args":["--api-key","****","--model","m","--token=****","-v","--password","--x"]})"},
      {R"({"env":[{"name":"API_TOKEN","value":"v1"},{"name":"MODEL","value":"m"}],)"
       R"("e2":[["OPENAI_API_KEY","v2"],["MODEL","m"]],"e3":["GITHUB_PAT=v3","MODE=m"]})",
       R"({"e2":[["OPENAI_API_KEY","****"],["MODEL","m"]],"e3":["GITHUB_PAT=****","MODE=m"],)"
       R"("env":[{"name":"API_TOKEN","value":"****"},{"name":"MODEL","value":"m"}]})"},
  };
  for (const Mask& m : shapes) EXPECT_EQ(maskedSettingsConfig(m.in), m.out) << m.in;

  json::Object settings = *json::ParseObject(R"({"env":"not an object","model":"old","x":{"a":1}})");
  mergeProviderSettings(settings, *json::ParseObject(R"({"env":{"A":"1"},"x":{"b":2}})"));
  EXPECT_EQ(json::Marshal(settings), R"({"env":{"A":"1"},"model":"old","x":{"b":2}})");
  mergeProviderSettings(settings, *json::ParseObject(R"({"env":3})"));
  EXPECT_EQ(json::Marshal(settings), R"({"env":{"A":"1"},"model":"old","x":{"b":2}})");
  EXPECT_EQ(providerModel(*json::ParseObject(R"({"model":"","env":{"ANTHROPIC_MODEL":"e"}})")), "e");
  EXPECT_EQ(providerModel(*json::ParseObject(R"({"env":{"ANTHROPIC_MODEL":1}})")), "");
}

}  // namespace
}  // namespace korvid::ws
