#include "service/log.hh"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd_io.hh"

namespace {

// The queue is a ring of fixed slots. A caller reserves as many consecutive
// slots as its text needs with one compare-and-swap (that order is the order
// of the lines in the log), copies its text in and marks each slot ready. The
// writer takes ready slots in order, stopping at the first one still being
// filled, and writes them with one write(2). Callers share no lock, only the
// reservation word. A caller never waits for the writer: when the ring has
// no room (a reader of the log stopped reading) its line is dropped and
// counted, and the next line that finds room is preceded by a line saying
// how many were dropped, in the place where they are missing. Lines whose
// write(2) failed are reported right after the last line that was written.
constexpr size_t kSlotText = 116;  // bytes of text per 128-byte slot
constexpr uint64_t kSlots = 8192;  // 1 MiB: ten milliseconds of lines at full load
// How long the writer lets lines gather after a write; a line waits at
// most about this long before it is written.
constexpr std::chrono::milliseconds kBatchPause{1};
// The pause after a write that failed: a reader that is gone or a full disk
// is not asked again a thousand times a second.
constexpr std::chrono::milliseconds kFailedWritePause{100};
// How long the log waits for a reader that stopped reading: at exit for the
// queued lines, and for an output left non-blocking (EAGAIN) to take more.
constexpr std::chrono::milliseconds kStallBound{5000};

struct alignas(128) Slot {
  std::atomic<uint64_t> ready{0};  // sequence number + 1 once filled
  uint32_t length = 0;
  bool more = false;     // the text goes on in the next slot
  uint64_t reports = 0;  // a report of dropped lines: how many it reports
  char text[kSlotText];
};

// The word `head`: 48 bits of slot number (at a million lines a second,
// nine years of them), 16 of dropped lines.
constexpr int kSeqBits = 48;
constexpr uint64_t kSeqMask = (uint64_t{1} << kSeqBits) - 1;
constexpr uint64_t kOneDrop = uint64_t{1} << kSeqBits;
constexpr uint64_t kDropsMax = ~uint64_t{0} >> kSeqBits;
uint64_t seqOf(uint64_t head) { return head & kSeqMask; }
uint64_t dropsOf(uint64_t head) { return head >> kSeqBits; }

struct Ring {
  Slot slots[kSlots];
  // The slots handed out (seqOf) and the lines dropped since the last
  // report was placed (dropsOf), in one word: the compare-and-swap that
  // reserves a caller's slots also takes the count its report carries, and
  // one that counts a dropped line fails if a reservation came first. So a
  // report counts exactly the lines dropped before its place.
  alignas(64) std::atomic<uint64_t> head{0};
  // Dropped lines beyond what the word's count holds; taken by the next
  // report.
  std::atomic<uint64_t> moreDropped{0};
  alignas(64) std::atomic<uint64_t> taken{0};  // slots the writer has copied out
  std::atomic<uint64_t> written{0};            // slots whose text write(2) has had
  alignas(64) std::atomic<bool> writerIdle{false};
  std::mutex wakeMutex;  // only for waking an idle writer
  std::condition_variable wake;
};

// -1: no writer, lines go through stdio. Set once, never changed after.
std::atomic<int> g_fd{-1};
// Set by closeLog: callers that log wait for the end of the process.
std::atomic<bool> g_closing{false};

Ring& ring() {
  static Ring* r = new Ring;  // never destroyed: workers may log during exit
  return *r;
}

void wakeWriter(Ring& r) {
  if (r.writerIdle.exchange(false)) {
    std::lock_guard<std::mutex> lock(r.wakeMutex);
    r.wake.notify_one();
  }
}

void fill(Ring& r, uint64_t seq, const char* data, size_t size, bool more, uint64_t reports = 0) {
  Slot& s = r.slots[seq % kSlots];
  std::memcpy(s.text, data, size);
  s.length = static_cast<uint32_t>(size);
  s.more = more;
  s.reports = reports;
  s.ready.store(seq + 1, std::memory_order_seq_cst);
}

// Writes the report of `lost` dropped lines into `text`; its length (0
// for none).
size_t reportText(uint64_t lost, char (&text)[64]) {
  if (lost == 0) return 0;
  return static_cast<size_t>(std::snprintf(text, sizeof text, "log: %llu %s dropped\n",
                                           static_cast<unsigned long long>(lost),
                                           lost == 1 ? "line" : "lines"));
}

// Fills the reserved slot `seq` with the report of `lost` lines (an empty
// slot, which the writer skips, for none).
void fillReportOf(Ring& r, uint64_t seq, uint64_t lost) {
  char text[64];
  fill(r, seq, text, reportText(lost, text), false, lost);
}

// Places a report in slot `seq` when the queue is empty up to it (`head`
// is what the caller read): of the `lost` lines, the lines dropped that
// `head` counts and any beyond. False when a caller reserved first.
bool placeReport(Ring& r, uint64_t head, uint64_t seq, uint64_t lost) {
  if (seqOf(head) != seq || !r.head.compare_exchange_strong(head, seq + 1)) return false;
  fillReportOf(r, seq, lost + dropsOf(head) + r.moreDropped.exchange(0));
  return true;
}

// A process ending by a signal: the caller waits here until it ends.
[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Queues `size` bytes of `data` (no text at all when `data` is null: only
// the report of dropped lines, if one is due). Never waits, but once
// closeLog has begun a caller with a line waits for the end of the process,
// unless it is the one ending it (`ender`).
void append(const char* data, size_t size, bool ender = false) {
  Ring& r = ring();
  const uint64_t count =
      data == nullptr ? 0 : std::max<uint64_t>(1, (size + kSlotText - 1) / kSlotText);
  uint64_t head = r.head.load(std::memory_order_relaxed);
  uint64_t first = 0, drops = 0;
  for (;;) {
    first = seqOf(head);
    drops = dropsOf(head);
    if (count == 0 && drops == 0) return;
    const uint64_t need = count + (drops != 0 ? 1 : 0);
    if (first + need > r.taken.load(std::memory_order_acquire) + kSlots) {
      if (count == 0) return;
      if (drops == kDropsMax) r.moreDropped.fetch_add(1);
      else if (!r.head.compare_exchange_weak(head, head + kOneDrop)) continue;
      if (g_closing.load() && !ender) waitForTheEnd();
      return;
    }
    if (r.head.compare_exchange_weak(head, first + need)) break;
  }
  uint64_t seq = first;
  if (drops != 0) fillReportOf(r, seq++, drops + r.moreDropped.exchange(0));
  for (uint64_t i = 0; i < count; ++i, ++seq) {
    const size_t n = std::min(kSlotText, size - std::min(size, i * kSlotText));
    fill(r, seq, data + i * kSlotText, n, i + 1 < count);
  }
  // After reserving (sequentially consistent, as is closeLog's side):
  // either closeLog's target covers these slots, or this load sees it set.
  if (count != 0 && !ender && g_closing.load(std::memory_order_seq_cst)) {
    if (r.writerIdle.load()) wakeWriter(r);
    waitForTheEnd();
  }
  // Pairs with the writer's store of writerIdle and look at the next slot.
  if (r.writerIdle.load(std::memory_order_seq_cst)) wakeWriter(r);
}

bool slotReady(Ring& r, uint64_t seq) {
  return r.slots[seq % kSlots].ready.load(std::memory_order_seq_cst) == seq + 1;
}

// How many slots from `seq` on hold one whole text, all filled; 0 while
// any of them is still being filled. Readers of the log never see half a
// line.
uint64_t wholeText(Ring& r, uint64_t seq) {
  for (uint64_t n = 0; n < kSlots; ++n) {
    if (!slotReady(r, seq + n)) return 0;
    if (!r.slots[(seq + n) % kSlots].more) return n + 1;
  }
  return 0;
}

// Where each line of a batch ends, and how many lines it counts for when
// lost (a report of dropped lines counts for the lines it reports).
struct LineEnd {
  size_t end;
  uint64_t lines;
};

void writerLoop(int fd) {
  Ring& r = ring();
  std::string batch;
  std::vector<LineEnd> ends;
  // The rest of a line that a write stopped in the middle of (a full disk,
  // a file-size limit): written before anything else, so that no other
  // text is glued to its first part.
  std::string cut;
  // Lines a failed write lost while lines were queued behind them: their
  // report goes ahead of those, right after the last line written.
  uint64_t carried = 0;
  uint64_t seq = 0;
  for (;;) {
    batch.swap(cut);
    cut.clear();
    ends.clear();
    if (!batch.empty()) ends.push_back({batch.size(), 0});  // counts for no line: never dropped
    if (carried != 0) {
      char text[64];
      batch.append(text, reportText(carried, text));
      ends.push_back({batch.size(), carried});
      carried = 0;
    }
    while (uint64_t n = wholeText(r, seq)) {
      for (; n > 0; --n, ++seq) {
        const Slot& s = r.slots[seq % kSlots];
        batch.append(s.text, s.length);
        if (!s.more && s.length != 0) ends.push_back({batch.size(), s.reports ? s.reports : 1});
      }
    }
    // Once per batch: callers read it on every line.
    r.taken.store(seq, std::memory_order_release);
    if (batch.empty()) {
      r.written.store(seq, std::memory_order_release);  // empty slots only, if any
      // Caught up after lines were dropped, and no line came since to carry
      // the report: queue it on its own, but only into an empty queue. A
      // caller that has reserved meanwhile carries it before its line, where
      // a report queued behind that line would stand too late.
      const uint64_t head = r.head.load();
      if (dropsOf(head) != 0 || r.moreDropped.load() != 0) {
        placeReport(r, head, seq, 0);
        continue;
      }
      r.writerIdle.store(true, std::memory_order_seq_cst);
      if (slotReady(r, seq)) {
        r.writerIdle.store(false);
        continue;
      }
      std::unique_lock<std::mutex> lock(r.wakeMutex);
      // The timeout only bounds the harm of a missed wake-up.
      r.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return !r.writerIdle.load(); });
      r.writerIdle.store(false);
      continue;
    }
    // On an error other than an interruption (or an output that takes
    // nothing for kStallBound) the lines not begun are dropped and counted;
    // the service goes on. A line begun is finished first the next time.
    size_t done = 0;
    writeAll(fd, batch.data(), batch.size(), &done, kStallBound);
    uint64_t lost = 0;
    for (auto e = ends.rbegin(); e != ends.rend() && e->end > done; ++e) {
      const size_t begin = e + 1 == ends.rend() ? 0 : (e + 1)->end;
      if (begin < done || e->lines == 0) cut.assign(batch, done, e->end - done);
      else lost += e->lines;
    }
    // Reported right after the last line written: in a slot of its own when
    // nothing was queued since (together with lines the full queue dropped
    // meanwhile, which are missing at the same place), else ahead of what
    // was.
    if (lost != 0 && !placeReport(r, r.head.load(), seq, lost)) carried = lost;
    r.written.store(seq, std::memory_order_release);
    // Lines that come in meanwhile are written together after a short
    // pause: under load the callers never have to wake the writer, and each
    // write(2) carries many lines.
    std::this_thread::sleep_for(done < batch.size() ? kFailedWritePause : kBatchPause);
  }
}

ssize_t cookieWrite(void*, const char* data, size_t size) {
  append(data, size);
  return static_cast<ssize_t>(size);
}

// Before the writer starts: `text` and a line break, at once.
void writeThroughStdio(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::terminate_handler g_previous_terminate = nullptr;

// An uncaught exception (a port already in use at start-up) ends the process
// without exit handlers: the queued lines are written first.
[[noreturn]] void flushThenTerminate() {
  flushLog();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void logLine(std::string_view text) {
  if (g_fd.load(std::memory_order_acquire) < 0) {
    writeThroughStdio(text);
    return;
  }
  // Small lines (all of the command lines) are built on the stack.
  char buf[256];
  if (text.size() < sizeof buf) {
    text.copy(buf, text.size());
    buf[text.size()] = '\n';
    append(buf, text.size() + 1);
  } else {
    std::string line(text);
    line += '\n';
    append(line.data(), line.size());
  }
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, ap2);
  va_end(ap2);
  va_end(ap);
  return out;
}

void startLogWriter(int fd) {
  int none = -1;
  if (!g_fd.compare_exchange_strong(none, fd)) return;
  ring();
  std::fflush(stdout);
  std::thread(writerLoop, fd).detach();
  cookie_io_functions_t io{nullptr, cookieWrite, nullptr, nullptr};
  if (FILE* routed = fopencookie(nullptr, "w", io)) {
    std::setvbuf(routed, nullptr, _IOLBF, 0);
    stdout = routed;
  }
  std::atexit(flushLog);
  g_previous_terminate = std::set_terminate(flushThenTerminate);
}

namespace {

// Waits until the writer has written every slot before `target`, or
// `deadline` has passed; false then.
bool writtenUpTo(Ring& r, uint64_t target, std::chrono::steady_clock::time_point deadline) {
  while (r.written.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wakeWriter(r);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

void flushLog() {
  if (g_fd.load() < 0) return;
  Ring& r = ring();
  std::fflush(stdout);
  // Bounded: an exit must not hang on a reader that stopped reading (the
  // writer may be stuck in write(2); callers, fflush included, never wait).
  const auto deadline = std::chrono::steady_clock::now() + kStallBound;
  append(nullptr, 0);  // a report of dropped lines that is still due
  if (!writtenUpTo(r, seqOf(r.head.load()), deadline)) return;
  // A report that found the queue full goes in now that it has been written.
  append(nullptr, 0);
  writtenUpTo(r, seqOf(r.head.load()), deadline);
}

void closeLog(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // stdout is not flushed: routed, it is line-buffered, so its whole lines
  // are queued already, and a thread stopped in printf would hold its lock.
  if (g_fd.load() < 0) return;
  Ring& r = ring();
  append(nullptr, 0);
  g_closing.store(true, std::memory_order_seq_cst);
  // A caller that reserves after this load sees g_closing set and waits.
  if (!writtenUpTo(r, seqOf(r.head.load(std::memory_order_seq_cst)), deadline)) return;
  // A report that found the queue full (or of lines dropped while it was
  // written) goes in now that it has been written, within the same bound.
  append(nullptr, 0);
  writtenUpTo(r, seqOf(r.head.load()), deadline);
}

void logLastLine(std::string_view text, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (g_fd.load() < 0) {
    writeThroughStdio(text);
    return;
  }
  std::string line(text);
  line += '\n';
  Ring& r = ring();
  append(line.data(), line.size(), true);
  writtenUpTo(r, seqOf(r.head.load()), deadline);
}
