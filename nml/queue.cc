#include "nml/queue.hh"

#include <atomic>
#include <cstring>
#include <vector>

#include "nml/buffer.hh"
#include "nml/records.hh"
#include "nml/segment_lock.hh"

namespace {

bool stale(const NmlSegment* seg, const SlotHeader* h) REQUIRES(seg->lock) {
  return !h->from_server && h->number != 0 && h->number <= seg->server_since;
}

// Takes the message a queue's reader looked at off the queue: the oldest
// urgent one when `urgent` (`u` the urgent word it was found with), else
// the oldest ordinary one.
void removeHead(NmlSegment* seg, bool urgent, uint64_t u) REQUIRES(seg->lock) {
  if (urgent)
    __atomic_store_n(&seg->urgent, urgentWord(urgentRead(u) + 1, urgentWritten(u)),
                     __ATOMIC_RELAXED);
  else seg->read_pos = seg->read_pos + 1;
}

}  // namespace

bool intact(const NmlSegment* seg, const NmlBufferConfig& c) {
  if (seg->depth != c.depth) return false;
  if (!c.depth) return seg->current <= 1;
  return seg->write_pos - seg->read_pos <= c.depth &&
         urgentWaiting(__atomic_load_n(&seg->urgent, __ATOMIC_RELAXED)) < NmlBuffer::kUrgentSlots;
}

void dropStale(NmlSegment* seg, const NmlBufferConfig& c) {
  if (!c.depth) return;
  const uint64_t depth = c.depth;
  while (seg->write_pos != seg->read_pos &&
         stale(seg, reinterpret_cast<SlotHeader*>(slotAt(seg, c, seg->read_pos % depth))))
    seg->read_pos = seg->read_pos + 1;
  const uint64_t u = __atomic_load_n(&seg->urgent, __ATOMIC_RELAXED);
  uint32_t r = urgentRead(u);
  while (r != urgentWritten(u) && stale(seg, reinterpret_cast<SlotHeader*>(urgentSlot(seg, c, r))))
    ++r;
  if (r != urgentRead(u))
    __atomic_store_n(&seg->urgent, urgentWord(r, urgentWritten(u)), __ATOMIC_RELAXED);
}

int NmlBuffer::write(int type, Filler fill, bool urgent) {
  // Nothing may wait for a server that is gone: its successor would act on
  // it. Asked before the lock, so that the lock is held only for the copy:
  // a server that dies in between (or, the answer being kept a moment,
  // just before) leaves the message unread, as one that dies just after
  // the write does, and its successor finds it stale.
  if (!serverAliveOfLate()) return -1;
  SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
  if (!lock.take() || !intact(seg_, config_)) return -1;
  const uint64_t depth = config_.depth;
  urgent = urgent && depth;
  unsigned char* s;
  uint64_t next_urgent = 0;
  uint32_t current = 0;
  if (urgent) {
    const uint64_t u = __atomic_load_n(&seg_->urgent, __ATOMIC_RELAXED);
    const uint32_t waiting = urgentWaiting(u);
    // Full: the oldest unread gives way. The slot written is the free one,
    // so until the one store below readers see the old state whole.
    const uint32_t read = urgentRead(u) + (waiting == kUrgentSlots - 1 ? 1 : 0);
    s = urgentSlot(seg_, config_, urgentWritten(u));
    next_urgent = urgentWord(read, urgentWritten(u) + 1);
  } else if (depth) {
    if (seg_->write_pos - seg_->read_pos == depth) return -1;  // full: never overwrite
    s = slotAt(seg_, config_, seg_->write_pos % depth);
  } else {
    current = seg_->current;
    s = slotAt(seg_, config_, 1 - current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  uint64_t number = seg_->last_number + 1;
  long length = fill(number, s + sizeof(SlotHeader));
  if (length < 0 || static_cast<size_t>(length) > config_.size) return -1;
  h->number = number;
  h->type = type;
  h->length = static_cast<uint32_t>(length);
  h->from_server = config_.is_server;
  seg_->last_number = number;
  std::atomic_thread_fence(std::memory_order_release);
  if (urgent) __atomic_store_n(&seg_->urgent, next_urgent, __ATOMIC_RELAXED);
  else if (depth) seg_->write_pos = seg_->write_pos + 1;
  else seg_->current = 1 - current;
  return 0;
}

int NmlBuffer::look(bool consume, uint64_t* last_seen, Taker take) {
  SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
  if (!lock.take() || !intact(seg_, config_)) return -1;
  dropStale(seg_, config_);
  const uint64_t depth = config_.depth;
  unsigned char* s;
  uint64_t u = 0;
  bool urgent = false;
  if (depth) {
    u = __atomic_load_n(&seg_->urgent, __ATOMIC_RELAXED);
    urgent = urgentWaiting(u) != 0;
    if (urgent) {
      s = urgentSlot(seg_, config_, urgentRead(u));
    } else if (seg_->write_pos == seg_->read_pos) {
      return 0;
    } else {
      s = slotAt(seg_, config_, seg_->read_pos % depth);
    }
  } else {
    s = slotAt(seg_, config_, seg_->current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  // A queued message stays until read, so a read after a peek takes it.
  const bool queue_read = depth && consume;
  if (h->number == 0 || stale(seg_, h) || (!queue_read && h->number == *last_seen)) return 0;
  const size_t length = h->length;
  const bool fits = length <= config_.size;
  *last_seen = h->number;
  if (!config_.coded || !fits) {
    int r = fits ? take(h->type, s + sizeof(SlotHeader), length) : -1;
    if (queue_read) removeHead(seg_, urgent, u);
    return r;
  }
  thread_local std::vector<unsigned char> copy;
  if (copy.size() < config_.size) copy.resize(config_.size);
  const int type = h->type;
  std::memcpy(copy.data(), s + sizeof(SlotHeader), length);
  if (queue_read) removeHead(seg_, urgent, u);
  lock.release();
  return take(type, copy.data(), length);
}
