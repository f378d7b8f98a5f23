// The daemon on a full disk: what a CLI produced is broadcast and kept until it can be stored,
// what the user asked to change is refused with the store's text and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "common/small_fs_testing.h"
#include "korvid/internal/agent/manager_testutil.h"

namespace korvid::agent {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testutil::WaitFor;
namespace json = common::json;

constexpr size_t kFilesystemBytes = 4 << 20;

// SQLite's text for a write the full filesystem refused.
auto storeFull() { return AnyOf(HasSubstr("database or disk is full"), HasSubstr("disk I/O error")); }

class FullDiskTest : public testutil::ManagerTest {
 protected:
  void SetUp() override {
    // Before any thread is started: the threads started later share the namespace.
    if (auto why = fs_.Mount(kFilesystemBytes)) GTEST_SKIP() << "no small filesystem here: " << *why;
    mounted_ = true;
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    // The same manager, over a store on the small filesystem.
    manager_.reset();
    store_.reset();
    dataDir_ = fs_.path();
    auto s = store::Open(fs_.file("agents.db"), StoreOptions());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    manager_ = NewManager(store_, dataDir_, Options());
    Listen();
  }
  void TearDown() override {
    if (mounted_) ManagerTest::TearDown();
  }
  static store::Options StoreOptions() {
    store::Options o;
    o.reserveBytes = 256 << 10;
    return o;
  }
  ManagerOptions Options() override {
    ManagerOptions o = ManagerTest::Options();
    o.saveRetryInterval = 20ms;
    return o;
  }

  // The broadcast events of the agent by number, the last broadcast text of each.
  std::map<uint64_t, std::string> Broadcast(const std::string& id) {
    std::map<uint64_t, std::string> out;
    for (const auto& o : rec_.Outputs()) {
      if (o.agentID != id) continue;
      auto seq = json::GetInt(o.data, keys::kSeq);
      if (seq) out[static_cast<uint64_t>(*seq)] = json::GetString(o.data, keys::kText);
    }
    return out;
  }
  size_t Notices(const std::string& id, std::string_view text) {
    size_t n = 0;
    for (const auto& o : rec_.Outputs()) {
      n += o.agentID == id && json::GetString(o.data, keys::kKind) == "error" &&
           json::GetString(o.data, keys::kText).find(text) != std::string::npos;
    }
    return n;
  }

  common::testing::SmallFilesystem fs_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, EventsKeepTheirNumbersAndAreStoredOnceThereIsRoomAgain) {
  std::shared_ptr<Agent> a = CreatePrintModeAgent();
  ASSERT_TRUE(a);
  const std::string id = a->ID;
  watcher::EventCallback cli = manager_->makeWatcherCallback(id, a);
  const std::string filler(1500, 'x');
  int n = 0;
  auto say = [&](std::string msgID = {}) {
    ++n;
    watcher::ConversationEvent ev;
    ev.Role = "assistant";
    ev.Text = fmt::format("event {} {}", n, filler);
    ev.MsgID = std::move(msgID);
    cli(ev);
  };
  for (int i = 0; i < 20; ++i) say();

  ASSERT_TRUE(fs_.Fill());
  // Room the store's files already hold is used first; the store refuses once it is gone.
  for (int i = 0; i < 20000 && manager_->events().UnsavedCount(id) == 0; ++i) say();
  ASSERT_GT(manager_->events().UnsavedCount(id), 0u) << "the store never refused a write";
  say("m1");
  for (int i = 0; i < 300; ++i) say();
  say("m1");  // an update of an event not stored yet
  ASSERT_TRUE(WaitFor([&] { return Notices(id, "Saving this conversation stopped") == 1; }));

  // What the user asks for now is refused with the store's own text, and nothing changes.
  const uint64_t last = a->EventBuf().LastSeq();
  auto user = std::make_shared<EventData>();
  (*user)[keys::kRole] = "user";
  (*user)[keys::kText] = "not stored, not sent";
  auto recorded = manager_->RecordConversationEvent(id, user);
  ASSERT_FALSE(recorded.ok());
  EXPECT_THAT(recorded.error().Message(), storeFull());
  common::Error cleared = manager_->events().ClearHistory(id, *a);
  ASSERT_TRUE(cleared);
  EXPECT_THAT(cleared.Message(), storeFull());
  EXPECT_EQ(a->EventBuf().LastSeq(), last);
  EXPECT_EQ(a->EventBuf().Since(0).size(), last);
  auto [made, err] = manager_->Create("later", "claude", "claude", Home(), {"-p"}, {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("save agent"));
  EXPECT_THAT(err.Message(), storeFull());
  EXPECT_EQ(made, "");
  EXPECT_EQ(manager_->List().size(), 1u);

  fs_.Free();
  ASSERT_TRUE(WaitFor([&] { return Notices(id, "Saving this conversation resumed") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return manager_->events().UnsavedCount(id) == 0; }));
  EXPECT_EQ(Notices(id, "Saving this conversation stopped"), 1u);
  // Thousands of failed writes, a few lines.
  EXPECT_LE(log_.Count("conversation event") + log_.Count("store still refuses"), 3u);

  // As a restarted daemon reads them: every broadcast event under its own number, in order.
  std::map<uint64_t, std::string> want = Broadcast(id);
  ASSERT_EQ(want.size(), a->EventBuf().LastSeq());
  auto reopened = store::Open(fs_.file("agents.db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  auto rows = (*reopened)->ListConversationEventsSince(id, 0, 0);
  ASSERT_FALSE(rows.err) << rows.err.Message();
  std::map<uint64_t, std::string> stored;
  for (const auto& r : rows.rows) stored[r.Seq] = r.Text;
  EXPECT_EQ(stored.size(), want.size());
  for (const auto& [seq, text] : want) EXPECT_EQ(stored[seq], text) << "seq " << seq;
  // Written in the order of their numbers: the newest page is the newest events.
  auto latest = (*reopened)->ListConversationEventsLatest(id, 5);
  ASSERT_EQ(latest.rows.size(), 5u);
  EXPECT_EQ(latest.rows.back().Seq, want.rbegin()->first);
  ASSERT_EQ((*reopened)->ListAgents().rows.size(), 1u);
}


// A stop while the store cannot write: a daemon killed then, or stopped and started once there
// is room again, numbers above every event a client was shown; what the stop could not write
// is recorded and told to the conversation once, at the next start.
TEST_F(FullDiskTest, AStopWhileTheStoreCannotWriteGivesNoNumberTwiceAndTellsWhatWasLost) {
  std::shared_ptr<Agent> a = CreatePrintModeAgent();
  ASSERT_TRUE(a);
  const std::string id = a->ID;
  watcher::EventCallback cli = manager_->makeWatcherCallback(id, a);
  const std::string filler(1500, 'x');
  auto say = [&](watcher::EventCallback& to, int n) {
    watcher::ConversationEvent ev;
    ev.Role = "assistant";
    ev.Text = fmt::format("event {} {}", n, filler);
    to(ev);
  };
  for (int i = 0; i < 20; ++i) say(cli, i);
  ASSERT_TRUE(fs_.Fill());
  for (int i = 0; i < 20000 && manager_->events().UnsavedCount(id) == 0; ++i) say(cli, i);
  ASSERT_GT(manager_->events().UnsavedCount(id), 0u) << "the store never refused a write";
  for (int i = 0; i < 300; ++i) say(cli, i);
  const uint64_t shown = Broadcast(id).rbegin()->first;
  const uint64_t firstUnsaved = shown - manager_->events().UnsavedCount(id) + 1;

  auto restart = [&] {
    auto s = store::Open(fs_.file("agents.db"), StoreOptions());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return std::shared_ptr<Manager>();
    auto m = NewManager(*s, dataDir_, Options());
    (void)m->LoadFromStore();
    return m;
  };
  auto lostNotices = [&](Manager& m) {
    size_t n = 0;
    for (const auto& r : m.events().Store()->ListConversationEventsSince(id, 0, 0).rows) {
      n += r.Text.find("were kept in memory when korvid stopped") != std::string::npos;
    }
    return n;
  };
  {
    // Killed now: the disk still full, its successor starts above every number shown.
    auto killed = restart();
    ASSERT_TRUE(killed && killed->Get(id));
    EXPECT_GE(killed->Get(id)->EventBuf().LastSeq(), shown);
    for (const auto& x : killed->List()) (void)killed->Stop(x->ID);
  }

  manager_->StopSaving();
  EXPECT_TRUE(log_.Contains(fmt::format("[Store] korvid stops: {} events of agent {} kept in memory (seq {}-{}) could "
                                        "not be saved",
                                        shown - firstUnsaved + 1, id, firstUnsaved, shown)));
  EXPECT_FALSE(log_.Contains("could not record the last number"));
  fs_.Free();

  auto m = restart();
  ASSERT_TRUE(m && m->Get(id));
  EXPECT_EQ(lostNotices(*m), 1u);
  const Event notice = m->Get(id)->EventBuf().LastEvent();
  EXPECT_EQ(json::GetString(*notice.Data, keys::kText),
            fmt::format("{} events of this conversation (numbers {}-{}) were kept in memory when korvid stopped and "
                        "could not be saved; they are lost.",
                        shown - firstUnsaved + 1, firstUnsaved, shown));
  EXPECT_EQ(json::GetString(*notice.Data, keys::kKind), "error");
  // The stop brought the numbering down to what was shown: the notice comes right after it.
  EXPECT_EQ(notice.Seq, shown + 1);
  watcher::EventCallback next = m->makeWatcherCallback(id, m->Get(id));
  say(next, 0);
  EXPECT_EQ(m->Get(id)->EventBuf().LastSeq(), shown + 2);
  for (const auto& x : m->List()) (void)m->Stop(x->ID);
  ASSERT_TRUE(m->WaitForBackgroundTasks(testutil::kWaitBound));
  m.reset();

  auto again = restart();
  ASSERT_TRUE(again && again->Get(id));
  EXPECT_EQ(lostNotices(*again), 1u) << "told once: the notice is history now";
  EXPECT_GE(again->Get(id)->EventBuf().LastSeq(), shown + 2);
  // The fixture's manager holds the stopped histories: it is replaced before the teardown.
  manager_ = again;
  Listen();
}

}  // namespace
}  // namespace korvid::agent
