#include "korvid/internal/eventbuf/eventbuf.h"

#include <algorithm>
#include <stdexcept>

#include "common/memtrim.h"

namespace korvid::eventbuf {

namespace {

std::string msgIDOf(const EventData& data) {
  auto it = data.find("msg_id");
  if (it == data.end() || !it->value().is_string()) return {};
  const auto& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

}  // namespace

namespace {

// Slots reserved by the first append; the ring then doubles up to its capacity.
constexpr size_t kInitialSlots = 16;

}  // namespace

EventBuffer::EventBuffer(size_t capacity) : cap_(capacity) {
  if (capacity < 1) throw std::invalid_argument("event buffer capacity must be at least 1");
}

EventBuffer::~EventBuffer() {
  // The ring goes with its agent, and an agent's memory is many small blocks that the
  // allocator keeps unless trimmed: hand them back once a wave of removals is over.
  common::ReleaseFreedMemorySoon();
}

void EventBuffer::indexSlot(size_t slot) {
  const std::string& id = buf_[slot].msgID;
  if (!id.empty()) byMsgID_[id] = slot;
}

void EventBuffer::unindexSlot(size_t slot) {
  const std::string& id = buf_[slot].msgID;
  if (id.empty()) return;
  auto it = byMsgID_.find(id);
  // Older holders of the same id sit in slots that were overwritten before this one, so when
  // the newest holder goes, none is left.
  if (it != byMsgID_.end() && it->second == slot) byMsgID_.erase(it);
}

uint64_t EventBuffer::appendLocked(EventPtr data, std::string msgID, ConstEventPtr& dropped) {
  ++seq_;
  (*data)["seq"] = seq_;
  size_t slot;
  if (count_ < cap_) {
    // Until it is full the ring has never wrapped (head_ is 0), so it grows at its end.
    if (buf_.size() == buf_.capacity()) buf_.reserve(std::min(cap_, std::max(kInitialSlots, 2 * buf_.size())));
    slot = buf_.size();
    buf_.emplace_back();
    ++count_;
  } else {
    slot = head_;
    unindexSlot(slot);
    head_ = (head_ + 1) % cap_;
  }
  Slot& s = buf_[slot];
  s.seq = seq_;
  dropped = std::move(s.data);
  s.data = std::move(data);
  s.msgID = std::move(msgID);
  indexSlot(slot);
  return seq_;
}

uint64_t EventBuffer::Append(EventPtr data) {
  std::string id = msgIDOf(*data);
  ConstEventPtr dropped;  // freed after the lock is released
  std::lock_guard lk(mu_);
  if (closed_ || seq_ >= ceiling_) return 0;
  return appendLocked(std::move(data), std::move(id), dropped);
}

std::pair<uint64_t, bool> EventBuffer::UpdateOrAppend(const std::string& msgID, EventPtr data) {
  std::string newID = msgIDOf(*data);
  ConstEventPtr dropped;  // freed after the lock is released
  std::lock_guard lk(mu_);
  if (closed_) return {0, false};
  if (!msgID.empty()) {
    auto it = byMsgID_.find(msgID);
    if (it != byMsgID_.end()) {
      size_t slot = it->second;
      Slot& s = buf_[slot];
      (*data)["seq"] = s.seq;
      dropped = std::move(s.data);
      s.data = std::move(data);
      if (newID != s.msgID) {
        // The slot no longer carries msgID: the next older holder (if any) becomes the newest.
        byMsgID_.erase(it);
        s.msgID = std::move(newID);
        size_t pos = (slot + cap_ - head_) % cap_;  // position from the oldest
        for (size_t i = pos; i-- > 0;) {
          size_t older = (head_ + i) % cap_;
          if (buf_[older].msgID == msgID) {
            byMsgID_[msgID] = older;
            break;
          }
        }
        if (!s.msgID.empty()) {
          auto cur = byMsgID_.find(s.msgID);
          if (cur == byMsgID_.end() || buf_[cur->second].seq < s.seq) byMsgID_[s.msgID] = slot;
        }
      }
      return {s.seq, true};
    }
  }
  if (seq_ >= ceiling_) return {0, false};
  return {appendLocked(std::move(data), std::move(newID), dropped), false};
}

std::vector<Event> EventBuffer::Since(uint64_t afterSeq) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) {
    const Slot& s = buf_[(head_ + i) % cap_];
    if (s.seq > afterSeq) out.push_back(Event{s.seq, s.data});
  }
  return out;
}

uint64_t EventBuffer::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return seq_;
}

bool EventBuffer::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void EventBuffer::SetCeiling(uint64_t n) {
  std::lock_guard lk(mu_);
  ceiling_ = n;
}

void EventBuffer::RaiseCeiling(uint64_t generation, uint64_t n) {
  std::lock_guard lk(mu_);
  if (generation == generation_) ceiling_ = std::max(ceiling_, n);
}

uint64_t EventBuffer::Ceiling() const {
  std::lock_guard lk(mu_);
  return ceiling_;
}

uint64_t EventBuffer::LastSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

Event EventBuffer::LastEvent() const {
  std::lock_guard lk(mu_);
  if (count_ == 0) return {};
  const Slot& s = buf_[(head_ + count_ - 1) % cap_];
  return Event{s.seq, s.data};
}

void EventBuffer::InitSeq(uint64_t n) {
  std::lock_guard lk(mu_);
  seq_ = n;
}

void EventBuffer::Reset() {
  std::vector<Slot> dropped;  // freed after the lock is released
  std::unordered_map<std::string, size_t> droppedIndex;
  {
    std::lock_guard lk(mu_);
    dropped.swap(buf_);
    droppedIndex.swap(byMsgID_);
    head_ = 0;
    count_ = 0;
    seq_ = 0;
    ++generation_;
  }
  if (dropped.capacity() > kInitialSlots) common::ReleaseFreedMemorySoon();
}

uint64_t EventBuffer::Generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

size_t EventBuffer::HeldSlots() const {
  std::lock_guard lk(mu_);
  return buf_.capacity();
}

}  // namespace korvid::eventbuf
