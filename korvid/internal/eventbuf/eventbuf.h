#pragma once
// The per-agent ring of recent conversation events, numbered by the agent's sequence counter.
//
// Ownership: the ring keeps the map it is given (no copy), writes the number into it under
// "seq" while it holds its lock, and from then on hands it out read-only. Producers keep their
// own pointer to read "seq" back or to broadcast the map, and never change it afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"

namespace korvid::eventbuf {

using EventData = common::json::Object;
using EventPtr = std::shared_ptr<EventData>;
using ConstEventPtr = std::shared_ptr<const EventData>;

constexpr size_t kDefaultCapacity = 10000;  // events per agent

struct Event {
  uint64_t Seq = 0;
  ConstEventPtr Data;
};

class EventBuffer {
 public:
  // `capacity` must be at least 1 (std::invalid_argument otherwise).
  // Memory is taken as events arrive, not for the whole capacity up front.
  explicit EventBuffer(size_t capacity = kDefaultCapacity);
  ~EventBuffer();
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;

  // Numbers `data` (non-null), stores it after the newest event (overwriting the oldest when
  // full) and returns its number; 0, keeping nothing, once the ring is closed.
  uint64_t Append(EventPtr data);
  // Replaces the newest held event whose "msg_id" text equals `msgID`, keeping its number;
  // otherwise (or with an empty `msgID`) appends. Returns the number and whether it replaced;
  // {0, false}, changing nothing, once the ring is closed.
  std::pair<uint64_t, bool> UpdateOrAppend(const std::string& msgID, EventPtr data);
  // No number is handed out after this: returns the last one that was. For good (a Reset
  // does not open the ring again).
  uint64_t Close();
  bool Closed() const;
  // No number above the ceiling is handed out (Append answers 0, an UpdateOrAppend that would
  // append {0, false}); a Reset keeps it. Unlimited until set.
  void SetCeiling(uint64_t n);
  // Raises the ceiling to `n`, unless the ring was reset since `generation` was read.
  void RaiseCeiling(uint64_t generation, uint64_t n);
  uint64_t Ceiling() const;
  // Held events numbered above `afterSeq`, oldest first.
  std::vector<Event> Since(uint64_t afterSeq) const;
  // The counter: the last number handed out (or set by InitSeq).
  uint64_t LastSeq() const;
  // The newest held event; {0, nullptr} when empty.
  Event LastEvent() const;
  // Sets the counter so that the next append gets n + 1; held events are not touched.
  void InitSeq(uint64_t n);
  // Empties the ring; the next append gets number 1.
  void Reset();
  // Changes at every Reset: numbers taken under one generation mean nothing under another.
  uint64_t Generation() const;

  size_t Capacity() const { return cap_; }
  // Slots the ring holds memory for (at least the events it holds, at most Capacity()).
  size_t HeldSlots() const;

 private:
  struct Slot {
    uint64_t seq = 0;
    ConstEventPtr data;
    std::string msgID;  // the map's "msg_id" when it is text, else empty
  };

  // `dropped` receives the map that left the ring, for the caller to free outside the lock.
  uint64_t appendLocked(EventPtr data, std::string msgID, ConstEventPtr& dropped);
  void indexSlot(size_t slot);
  void unindexSlot(size_t slot);

  mutable std::mutex mu_;
  const size_t cap_;
  uint64_t seq_ = 0;
  uint64_t generation_ = 0;
  bool closed_ = false;
  uint64_t ceiling_ = UINT64_MAX;
  std::vector<Slot> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
  // msg_id -> slot of the newest held event carrying it, so a miss costs no scan.
  std::unordered_map<std::string, size_t> byMsgID_;
};

}  // namespace korvid::eventbuf
