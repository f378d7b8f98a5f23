// Event ring: an append into a full ring of 10000, and an UpdateOrAppend whose msg_id is not in
// a full ring (every held event carrying an id), beside a raw baseline in the same run: a
// mutex-guarded store of a pointer into a preallocated vector, the least a ring can do.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvid/internal/eventbuf/eventbuf.h"

namespace {

using korvid::eventbuf::EventBuffer;
using korvid::eventbuf::EventData;
using korvid::eventbuf::EventPtr;

// Maps are reused round-robin; the pool is twice the ring so a map is out of the ring before
// it is appended again.
std::vector<EventPtr> pool(size_t n, bool withIDs) {
  std::vector<EventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto d = std::make_shared<EventData>();
    (*d)["role"] = "assistant";
    (*d)["text"] = "hello";
    if (withIDs) (*d)["msg_id"] = "msg_" + std::to_string(i);
    out.push_back(std::move(d));
  }
  return out;
}

void BM_RawMutexSlotStore(benchmark::State& state) {
  std::mutex mu;
  std::vector<std::shared_ptr<const EventData>> slots(korvid::eventbuf::kDefaultCapacity);
  auto maps = pool(2 * korvid::eventbuf::kDefaultCapacity, false);
  size_t i = 0, head = 0;
  for (auto _ : state) {
    std::lock_guard lk(mu);
    slots[head] = maps[i];
    head = (head + 1) % slots.size();
    i = (i + 1) % maps.size();
  }
}
BENCHMARK(BM_RawMutexSlotStore);

void BM_RingAppendFull(benchmark::State& state) {
  EventBuffer b;
  auto maps = pool(2 * b.Capacity(), false);
  size_t i = 0;
  for (size_t k = 0; k < b.Capacity(); ++k, ++i) b.Append(maps[i]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Append(maps[i]));
    i = (i + 1) % maps.size();
  }
}
BENCHMARK(BM_RingAppendFull);

void BM_RingUpdateOrAppendMissFull(benchmark::State& state) {
  EventBuffer b;
  auto maps = pool(2 * b.Capacity(), true);
  size_t i = 0;
  for (size_t k = 0; k < b.Capacity(); ++k, ++i) b.Append(maps[i]);
  std::vector<std::string> ids;
  for (const auto& m : maps) ids.emplace_back(m->at("msg_id").as_string());
  for (auto _ : state) {
    // The id of map i left the ring with it a full turn ago.
    benchmark::DoNotOptimize(b.UpdateOrAppend(ids[i], maps[i]));
    i = (i + 1) % maps.size();
  }
}
BENCHMARK(BM_RingUpdateOrAppendMissFull);

void BM_RingUpdateHitNewest(benchmark::State& state) {
  EventBuffer b;
  auto maps = pool(2, true);
  b.Append(maps[0]);
  std::string id(maps[0]->at("msg_id").as_string());
  (*maps[1])["msg_id"] = id;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.UpdateOrAppend(id, maps[i]));
    i ^= 1;
  }
}
BENCHMARK(BM_RingUpdateHitNewest);

}  // namespace

BENCHMARK_MAIN();
