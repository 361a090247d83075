#include "nml/queue.hh"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "nml/buffer.hh"
#include "nml/records.hh"
#include "nml/segment_lock.hh"

namespace {

// A slot's header, each field loaded once.
SlotHeader loadHeader(const unsigned char* slot) {
  const auto* h = reinterpret_cast<const SlotHeader*>(slot);
  return SlotHeader{loadOnce(&h->number), loadOnce(&h->type), loadOnce(&h->length),
                    loadOnce(&h->from_server)};
}

bool stale(const SegmentState& s, const SlotHeader& h) {
  return !h.from_server && h.number != 0 && h.number <= s.server_since;
}

// Takes the message a queue's reader looked at off the queue: the oldest
// urgent one when `urgent`, else the oldest ordinary one.
void removeHead(NmlSegment* seg, bool urgent, const SegmentState& s) REQUIRES(seg->lock) {
  if (urgent)
    __atomic_store_n(&seg->urgent, urgentWord(urgentRead(s.urgent) + 1, urgentWritten(s.urgent)),
                     __ATOMIC_RELAXED);
  else seg->read_pos = s.read_pos + 1;
}

}  // namespace

bool loadState(const NmlSegment* seg, const NmlBufferConfig& c, SegmentState* s) {
  if (loadOnce(&seg->depth) != c.depth) return false;
  s->server_since = loadOnce(&seg->server_since);
  s->last_number = loadOnce(&seg->last_number);
  if (!c.depth) {
    s->current = loadOnce(&seg->current);
    return s->current <= 1;
  }
  s->read_pos = loadOnce(&seg->read_pos);
  s->write_pos = loadOnce(&seg->write_pos);
  s->urgent = loadOnce(&seg->urgent);
  return s->write_pos - s->read_pos <= c.depth &&
         urgentWaiting(s->urgent) < NmlBuffer::kUrgentSlots;
}

uint64_t serverGeneration(const NmlSegment* seg) { return loadOnce(&seg->server_since); }

void startServing(NmlSegment* seg, const NmlBufferConfig& c) {
  const uint64_t since = loadOnce(&seg->last_number) + 1;
  seg->last_number = since;
  // Stored as one word: clients of this process read it without the lock.
  __atomic_store_n(&seg->server_since, since, __ATOMIC_RELAXED);
  seg->server_pid = getpid();
  SegmentState s;
  if (loadState(seg, c, &s)) dropStale(seg, c, &s);
}

void dropStale(NmlSegment* seg, const NmlBufferConfig& c, SegmentState* s) {
  if (!c.depth) return;
  const uint64_t depth = c.depth;
  // loadState found write_pos at most `depth` ahead of read_pos.
  uint64_t r = s->read_pos;
  for (uint64_t n = 0; n < depth && r != s->write_pos; ++n, ++r)
    if (!stale(*s, loadHeader(slotAt(seg, c, r % depth)))) break;
  if (r != s->read_pos) seg->read_pos = s->read_pos = r;
  const uint32_t written = urgentWritten(s->urgent);
  uint32_t u = urgentRead(s->urgent);
  for (unsigned n = 0; n < NmlBuffer::kUrgentSlots && u != written; ++n, ++u)
    if (!stale(*s, loadHeader(urgentSlot(seg, c, u)))) break;
  if (u != urgentRead(s->urgent)) {
    s->urgent = urgentWord(u, written);
    __atomic_store_n(&seg->urgent, s->urgent, __ATOMIC_RELAXED);
  }
}

int NmlBuffer::write(int type, Filler fill, bool urgent) {
  if (!ownedHere()) return -1;
  // Nothing may wait for a server that is gone: its successor would act on
  // it. Asked before the lock, so that the lock is held only for the copy:
  // a server that dies in between (or, the answer being kept a moment,
  // just before) leaves the message unread, as one that dies just after
  // the write does, and its successor finds it stale. Which server was
  // checked is read first: the message goes to that one or to none.
  const bool client = !config_.server.empty() && !config_.is_server;
  const uint64_t server = client ? serverGeneration(seg_) : 0;
  if (!serverAliveOfLate()) return -1;
  SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
  SegmentState s;
  if (!lock.take() || !loadState(seg_, config_, &s)) return -1;
  // Another server attached since the check; or the take slept, and the
  // server checked before may have died meanwhile: checked anew.
  if (client && (s.server_since != server || (lock.waited() && !serverAliveOfLate()))) return -1;
  const uint64_t depth = config_.depth;
  urgent = urgent && depth;
  unsigned char* slot;
  uint64_t next_urgent = 0;
  if (urgent) {
    const uint32_t waiting = urgentWaiting(s.urgent);
    // Full: the oldest unread gives way. The slot written is the free one,
    // so until the one store below readers see the old state whole.
    const uint32_t read = urgentRead(s.urgent) + (waiting == kUrgentSlots - 1 ? 1 : 0);
    slot = urgentSlot(seg_, config_, urgentWritten(s.urgent));
    next_urgent = urgentWord(read, urgentWritten(s.urgent) + 1);
  } else if (depth) {
    if (s.write_pos - s.read_pos == depth) return -1;  // full: never overwrite
    slot = slotAt(seg_, config_, s.write_pos % depth);
  } else {
    slot = slotAt(seg_, config_, 1 - s.current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(slot);
  const uint64_t number = s.last_number + 1;
  long length = fill(number, slot + sizeof(SlotHeader));
  if (length < 0 || static_cast<size_t>(length) > config_.size) return -1;
  h->number = number;
  h->type = type;
  h->length = static_cast<uint32_t>(length);
  h->from_server = config_.is_server;
  seg_->last_number = number;
  std::atomic_thread_fence(std::memory_order_release);
  if (urgent) __atomic_store_n(&seg_->urgent, next_urgent, __ATOMIC_RELAXED);
  else if (depth) seg_->write_pos = s.write_pos + 1;
  else seg_->current = 1 - s.current;
  return 0;
}

int NmlBuffer::look(bool consume, uint64_t* last_seen, Taker take) {
  if (!ownedHere()) return -1;
  SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
  SegmentState s;
  if (!lock.take() || !loadState(seg_, config_, &s)) return -1;
  dropStale(seg_, config_, &s);
  const uint64_t depth = config_.depth;
  unsigned char* slot;
  bool urgent = false;
  if (depth) {
    urgent = urgentWaiting(s.urgent) != 0;
    if (urgent) {
      slot = urgentSlot(seg_, config_, urgentRead(s.urgent));
    } else if (s.write_pos == s.read_pos) {
      return 0;
    } else {
      slot = slotAt(seg_, config_, s.read_pos % depth);
    }
  } else {
    slot = slotAt(seg_, config_, s.current);
  }
  const SlotHeader h = loadHeader(slot);
  // A queued message stays until read, so a read after a peek takes it.
  const bool queue_read = depth && consume;
  if (h.number == 0 || stale(s, h) || (!queue_read && h.number == *last_seen)) return 0;
  const size_t length = h.length;
  const bool fits = length <= config_.size;
  *last_seen = h.number;
  if (!config_.coded || !fits) {
    int r = fits ? take(h.type, slot + sizeof(SlotHeader), length) : -1;
    if (queue_read) removeHead(seg_, urgent, s);
    return r;
  }
  thread_local std::vector<unsigned char> copy;
  if (copy.size() < config_.size) copy.resize(config_.size);
  std::memcpy(copy.data(), slot + sizeof(SlotHeader), length);
  if (queue_read) removeHead(seg_, urgent, s);
  lock.release();
  return take(h.type, copy.data(), length);
}
