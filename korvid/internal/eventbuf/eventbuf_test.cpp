/*
 * Checks the ring through its public methods: which number an append or update answers, which
 * events are still held, and in what order. The early tests use sequences short enough to follow
 * by hand, with small capacities where eviction matters. A later one appends from several threads
 * at once, and the last compares long random runs with a plain list that has no index. Events are
 * compared by number and by their "text", or by pointer where it matters that the ring keeps the
 * caller's own map.
 */
#include "korvid/internal/eventbuf/eventbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace korvid::eventbuf {
namespace {

// Makes a new map per call, which matters because the ring keeps the map and writes "seq" into it.
// An empty msgID leaves the key out altogether.
EventPtr ev(const std::string& text, const std::string& msgID = "") {
  auto d = std::make_shared<EventData>();
  (*d)["text"] = text;
  if (!msgID.empty()) (*d)["msg_id"] = msgID;
  return d;
}

// Needs a map that holds a "text" string, as those from ev do.
std::string textOf(const ConstEventPtr& d) { return std::string(d->at("text").as_string()); }

std::vector<uint64_t> seqs(const std::vector<Event>& evs) {
  std::vector<uint64_t> out;
  for (const auto& e : evs) out.push_back(e.Seq);
  return out;
}

TEST(EventBuffer, NewBufferIsEmptyAndNumbersFromOne) {
  EventBuffer b;
  EXPECT_EQ(b.Capacity(), kDefaultCapacity);
  EXPECT_EQ(b.LastSeq(), 0u);
  Event last = b.LastEvent();
  EXPECT_EQ(last.Seq, 0u);
  EXPECT_EQ(last.Data, nullptr);
  EXPECT_TRUE(b.Since(0).empty());

  auto d = ev("a");
  EXPECT_EQ(b.Append(d), 1u);
  // The ring keeps the caller's map and writes the number into it.
  EXPECT_EQ(d->at("seq").to_number<uint64_t>(), 1u);
  // Equal pointers, not just equal contents: a copy made on the way in or out would fail here.
  EXPECT_EQ(b.LastEvent().Data.get(), d.get());
  EXPECT_EQ(b.Since(0)[0].Data.get(), d.get());
  EXPECT_THROW(EventBuffer(0), std::invalid_argument);
}

TEST(EventBuffer, FullRingDropsTheOldest) {
  EventBuffer b;
  // One append more than the capacity: number 10001 overwrites the slot of number 1 and the oldest
  // position moves on by one, so the held range is 2 to 10001.
  for (int i = 0; i < 10001; ++i) b.Append(ev("e" + std::to_string(i + 1)));
  auto all = b.Since(0);
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().Seq, 2u);
  EXPECT_EQ(textOf(all.front().Data), "e2");
  EXPECT_EQ(all.back().Seq, 10001u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Event& a, const Event& c) { return a.Seq < c.Seq; }));
  EXPECT_EQ(b.LastEvent().Seq, 10001u);
  // The bound is exclusive, so 9999 itself is left out.
  EXPECT_EQ(seqs(b.Since(9999)), (std::vector<uint64_t>{10000, 10001}));
  EXPECT_TRUE(b.Since(10001).empty());
  EXPECT_TRUE(b.Since(20000).empty());
}

// An idle agent's ring must not cost a full ring's memory: it holds slots for about the events
// it holds, never more than its capacity, and nothing once emptied.
TEST(EventBuffer, HoldsMemoryForTheEventsItHolds) {
  struct Case {
    size_t appended;
    size_t atMost;  // slots
  };
  // The limits follow the growth steps. The first append reserves 16 slots and the 17th doubles
  // them to 32; 3000 events end at 4096, under the limit of twice their number. From 8192 the next
  // doubling is cut to the capacity of 10000, and evictions add nothing.
  for (const Case& c : {Case{0, 0}, Case{1, 16}, Case{10, 16}, Case{17, 32}, Case{3000, 6000},
                        Case{10000, 10000}, Case{25000, 10000}}) {
    SCOPED_TRACE(c.appended);
    EventBuffer b;
    // Seven ids shared by all events keep the index small while its entries move and old holders
    // are evicted.
    for (size_t i = 0; i < c.appended; ++i) b.Append(ev("e", "m" + std::to_string(i % 7)));
    EXPECT_GE(b.HeldSlots(), std::min(c.appended, kDefaultCapacity));
    EXPECT_LE(b.HeldSlots(), c.atMost);
    // Growing never renumbers or reorders what is held.
    auto all = b.Since(0);
    ASSERT_EQ(all.size(), std::min(c.appended, kDefaultCapacity));
    // For 25000 appends 10000 are held, so the first must be 25000 - 10000 + 0 + 1 = 15001.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Seq, c.appended - all.size() + i + 1);
    if (c.appended > 0) {
      // The last append used i = appended - 1, so this id finds the newest event, whose number
      // equals the count of appends.
      auto [seq, replaced] = b.UpdateOrAppend("m" + std::to_string((c.appended - 1) % 7), ev("new"));
      EXPECT_TRUE(replaced);
      EXPECT_EQ(seq, c.appended);
    }
    b.Reset();
    // Zero and not merely empty: Reset swaps the storage out, where clearing the vector would keep
    // its slots.
    EXPECT_EQ(b.HeldSlots(), 0u);
    EXPECT_EQ(b.Append(ev("after")), 1u);
  }
}

TEST(EventBuffer, UpdateReplacesTheNewestMatch) {
  EventBuffer b;
  b.Append(ev("one", "m1"));
  b.Append(ev("two", "m1"));
  auto repl = ev("two v2", "m1");
  // Both events carry m1. The index holds the later one, so number 2 is replaced, the counter
  // stays at 2, and event 1 keeps its text.
  auto [seq, updated] = b.UpdateOrAppend("m1", repl);
  EXPECT_EQ(seq, 2u);
  EXPECT_TRUE(updated);
  EXPECT_EQ(repl->at("seq").to_number<uint64_t>(), 2u);
  EXPECT_EQ(b.LastSeq(), 2u);
  auto all = b.Since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(textOf(all[0].Data), "one");
  EXPECT_EQ(all[1].Data.get(), repl.get());

  struct Case {
    std::string name;
    std::string msgID;
    uint64_t wantSeq;
  } appends[] = {
      {"empty id", "", 3},
      {"unknown id", "m9", 4},
  };
  for (const auto& c : appends) {
    SCOPED_TRACE(c.name);
    auto [s, u] = b.UpdateOrAppend(c.msgID, ev("x", c.msgID));
    EXPECT_EQ(s, c.wantSeq);
    EXPECT_FALSE(u);
  }
  // A msg_id that is not text never matches.
  auto numeric = std::make_shared<EventData>();
  (*numeric)["msg_id"] = 5;
  // An id that is not text is treated as no id and does not enter the index, so looking up "5"
  // misses and appends.
  b.Append(numeric);
  EXPECT_FALSE(b.UpdateOrAppend("5", ev("y", "5")).second);
}

TEST(EventBuffer, UpdateIndexFollowsEvictionAndChangedIds) {
  EventBuffer b(3);
  b.Append(ev("a", "m1"));  // 1
  b.Append(ev("b", "m2"));  // 2
  b.Append(ev("c", "m1"));  // 3
  // Event 1 carries m1, but the index entry for m1 already points at the slot of event 3. Eviction
  // erases an entry only if it points at the evicted slot, so m1 stays findable.
  b.Append(ev("d"));        // 4 evicts 1
  // m1's newest holder (3) is still held.
  EXPECT_EQ(b.UpdateOrAppend("m1", ev("c2", "m1")), std::make_pair(uint64_t{3}, true));
  b.Append(ev("e"));  // 5 evicts 2 (m2)
  // Events 4 and 5 took the slots of 1 and 2, so number 6 lands on the slot of 3.
  EXPECT_EQ(b.UpdateOrAppend("m2", ev("b2", "m2")), std::make_pair(uint64_t{6}, false));
  // Appending 6 evicted 3, the last holder of m1.
  EXPECT_EQ(b.UpdateOrAppend("m1", ev("c3", "m3")), std::make_pair(uint64_t{7}, false));
  EXPECT_EQ(seqs(b.Since(0)), (std::vector<uint64_t>{5, 6, 7}));
  // Event 7 was appended by a lookup for m1 but is found under m3: the index follows the "msg_id"
  // in the map, not the id that was searched for.
  EXPECT_EQ(b.UpdateOrAppend("m3", ev("c4", "m3")), std::make_pair(uint64_t{7}, true));

  // Replacing under a new id hands m1 back to its older holder.
  EventBuffer c(10);
  c.Append(ev("old", "m1"));  // 1
  c.Append(ev("new", "m1"));  // 2
  // The replaced event gives up m1, and the search walks from its position towards the oldest
  // event until it meets another holder. That is event 1, which the next update must therefore
  // hit.
  EXPECT_EQ(c.UpdateOrAppend("m1", ev("renamed", "other")), std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(c.UpdateOrAppend("m1", ev("old2", "m1")), std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(c.UpdateOrAppend("other", ev("r2", "other")), std::make_pair(uint64_t{2}, true));
}

TEST(EventBuffer, InitSeqAndReset) {
  EventBuffer b;
  b.InitSeq(42);
  EXPECT_EQ(b.LastSeq(), 42u);
  EXPECT_TRUE(b.Since(0).empty());
  EXPECT_EQ(b.Append(ev("a")), 43u);

  for (int i = 0; i < 500; ++i) b.Append(ev("x", "m" + std::to_string(i)));
  b.Reset();
  // Back to 0, not to the 42 given to InitSeq: a starting number has to be set again after a
  // reset.
  EXPECT_EQ(b.LastSeq(), 0u);
  EXPECT_TRUE(b.Since(0).empty());
  EXPECT_EQ(b.LastEvent().Data, nullptr);
  // Ids from before the reset are forgotten.
  EXPECT_EQ(b.UpdateOrAppend("m7", ev("y", "m7")), std::make_pair(uint64_t{1}, false));
}

TEST(EventBuffer, AClosedRingNumbersNothingMore) {
  EventBuffer b;
  b.Append(ev("a", "m1"));
  b.Append(ev("b"));
  EXPECT_EQ(b.Close(), 2u);
  EXPECT_TRUE(b.Closed());
  // Carries an id that is still held, so only the closed state can refuse the update. The refusal
  // comes before "seq" is written, which leaves the caller's map as it was.
  auto late = ev("c", "m1");
  EXPECT_EQ(b.Append(ev("c")), 0u);
  EXPECT_EQ(b.UpdateOrAppend("m1", late), std::make_pair(uint64_t{0}, false)) << "not even an update";
  EXPECT_FALSE(late->contains("seq"));
  EXPECT_EQ(b.UpdateOrAppend("m9", ev("d")), std::make_pair(uint64_t{0}, false));
  b.Reset();
  EXPECT_EQ(b.Append(ev("e")), 0u) << "a reset does not open it again";
  EXPECT_EQ(b.Since(0).size(), 0u);
}

TEST(EventBuffer, NoNumberAboveTheCeiling) {
  EventBuffer b;
  b.SetCeiling(2);
  b.Append(ev("a", "m1"));
  b.Append(ev("b"));
  EXPECT_EQ(b.Append(ev("c")), 0u);
  // The lookup comes before the ceiling test, so an update that hits still works on a ring that
  // may append nothing more.
  EXPECT_EQ(b.UpdateOrAppend("m1", ev("a2", "m1")), std::make_pair(uint64_t{1}, true)) << "an update takes no number";
  EXPECT_EQ(b.UpdateOrAppend("m9", ev("d")), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(b.Since(0).size(), 2u);
  // Read before the reset on purpose: the reset changes the generation, so the raise to 100 below
  // names an outdated one and leaves the ceiling at 2.
  const uint64_t before = b.Generation();
  b.Reset();
  EXPECT_EQ(b.Append(ev("e")), 1u);
  EXPECT_EQ(b.Append(ev("f")), 2u);
  EXPECT_EQ(b.Append(ev("g")), 0u) << "a reset keeps the ceiling";
  b.RaiseCeiling(before, 100);
  EXPECT_EQ(b.Append(ev("g")), 0u) << "raised for the history before the reset";
  b.RaiseCeiling(b.Generation(), 3);
  // The generation is current here, but the larger value wins: max(3, 1) stays 3.
  b.RaiseCeiling(b.Generation(), 1);
  EXPECT_EQ(b.Ceiling(), 3u) << "never lowered by a raise";
  EXPECT_EQ(b.Append(ev("g")), 3u);
}

TEST(EventBuffer, ConcurrentAppendsGetEachNumberOnce) {
  // Room for 100000 against 80000 appends, so nothing is evicted and the held events can be
  // compared with all numbers handed out.
  EventBuffer b(100000);
  constexpr int kThreads = 8, kPerThread = 10000;
  std::vector<std::thread> threads;
  // Each thread writes only to its own list and the lists are read after the joins, so they need
  // no lock.
  std::vector<std::vector<uint64_t>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // An empty id goes straight to the append path, so both methods draw on the same counter.
        if (i % 3 == 0) {
          got[t].push_back(b.UpdateOrAppend("", ev("u")).first);
        } else {
          got[t].push_back(b.Append(ev("a")));
        }
        // Reads while other threads append. The test against 10 keeps the unsigned subtraction
        // from wrapping round to a huge number.
        if (i % 1000 == 0) b.Since(b.LastSeq() > 10 ? b.LastSeq() - 10 : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Sorted, the numbers must be exactly 1 to 80000: a repeat or a gap shifts the sequence and
  // fails at that place.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  auto held = b.Since(0);
  ASSERT_EQ(held.size(), all.size());
  for (const auto& e : held) ASSERT_EQ(e.Data->at("seq").to_number<uint64_t>(), e.Seq);
}

}  // namespace
}  // namespace korvid::eventbuf

namespace korvid::eventbuf {
namespace {

// The ring against a plain list that scans for msg_id the slow way: random appends, updates
// that keep or change the id (or drop it), resets and evictions of a small ring must agree
// on every number, flag and held event.
TEST(EventBuffer, MsgIdIndexAgreesWithAFullScan) {
  struct Held {
    uint64_t seq;
    std::string msgID;
    std::string text;
  };
  const std::string ids[] = {"", "m1", "m2", "m3"};
  // Fixed seeds give the same runs again, so the seed and step in a failure message are enough to
  // repeat it.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto rand = [&rng] { return static_cast<int>(rng() % 1000); };
    // Capacities from 1 to 6 against up to 300 appends make evictions frequent; at 1, an append to
    // a filled ring replaces its only event.
    const size_t cap = 1 + static_cast<size_t>(rand() % 6);
    EventBuffer b(cap);
    std::vector<Held> model;
    uint64_t counter = 0;
    for (int step = 0; step < 300; ++step) {
      // The step number is unique within a run, so a replacement in the wrong slot shows up as a
      // wrong text.
      const std::string text = std::to_string(step);
      const std::string carried = ids[rand() % 4];
      const int op = rand() % 10;
      if (op == 0) {
        b.Reset();
        model.clear();
        counter = 0;
        continue;
      }
      // Operation 0 is a reset, 1 to 3 are plain appends, and 4 to 9 look up a random id, which
      // may again be the empty one.
      std::string lookFor = op < 4 ? std::string() : ids[rand() % 4];
      auto append = [&] {
        model.push_back({++counter, carried, text});
        if (model.size() > cap) model.erase(model.begin());
        return std::make_pair(counter, false);
      };
      std::pair<uint64_t, bool> want;
      // Searches from the back, since the newest holder is the one to replace; rend stands for a
      // miss and leads to an append.
      auto hit = lookFor.empty() ? model.rend()
                                 : std::find_if(model.rbegin(), model.rend(),
                                                [&](const Held& h) { return h.msgID == lookFor; });
      if (hit != model.rend()) {
        // The id is overwritten even when the new one is empty, so an older holder can become the
        // newest match for later lookups.
        hit->msgID = carried;
        hit->text = text;
        want = {hit->seq, true};
      } else {
        want = append();
      }
      ASSERT_EQ(b.UpdateOrAppend(lookFor, ev(text, carried)), want) << "seed " << seed << " step " << step;
      // The whole contents are compared after the step, so a wrong slot is caught where it happens
      // and not many steps later.
      auto got = b.Since(0);
      ASSERT_EQ(got.size(), model.size()) << "seed " << seed << " step " << step;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].Seq, model[i].seq);
        ASSERT_EQ(textOf(got[i].Data), model[i].text) << "seed " << seed << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace korvid::eventbuf
