/*
 * Queues events for the page under one mutex and turns them into a JSON array on demand. Events
 * and log records share one deque, which fixes their order, while each pack lists the sequence
 * numbers of its own records; an item's index is its number minus front_seq_. A dropped record
 * stays in the deque as a dead entry, so the other numbers hold until compact or take_json resets
 * them. The push methods and hold_records return true on the change from not ready to ready, the
 * cue for one take_json.
 */
#include "app/shell/page_events.hpp"

#include "core/base/json.hpp"

namespace pellomire::app {

PageEventQueue::PageEventQueue(std::size_t records_per_pack, std::size_t bytes_per_pack)
    : records_per_pack_(std::max<std::size_t>(1, records_per_pack)),
      bytes_per_pack_(bytes_per_pack) {}

// A plain event makes the queue ready even while records are held, so only the state before it
// decides the result.
bool PageEventQueue::push(std::string_view event, std::string payload_json) {
  std::lock_guard lock(m_);
  const bool was_ready = ready_locked();
  items_.push_back(Item{std::string(event), std::move(payload_json)});
  return !was_ready;
}

std::uint32_t PageEventQueue::pack_slot(std::string_view pack) {
  for (std::size_t i = 0; i < packs_.size(); ++i)
    if (packs_[i].pack == pack) return static_cast<std::uint32_t>(i);
  packs_.push_back(PackRecords{std::string(pack), {}, 0});
  return static_cast<std::uint32_t>(packs_.size() - 1);
}

void PageEventQueue::drop_oldest(PackRecords& p) {
  Item& oldest = items_[p.seqs.front() - front_seq_];
  p.seqs.pop_front();
  p.bytes -= oldest.payload.size();
  oldest.live = false;
  // The swap releases the payload's memory now; the dead entry may wait long for compact.
  std::string().swap(oldest.payload);
  ++dropped_;
  --records_;
}

// With 2000 live records, compaction starts at 4097 dead ones, the first count above both 4096 and
// twice 2000.
void PageEventQueue::add_record(std::uint32_t slot, std::string_view event, std::string payload) {
  PackRecords& p = packs_[slot];
  p.bytes += payload.size();
  p.seqs.push_back(front_seq_ + items_.size());
  items_.push_back(Item{std::string(event), std::move(payload), slot});
  ++records_;
  while (p.seqs.size() > records_per_pack_ || (p.bytes > bytes_per_pack_ && p.seqs.size() > 1))
    drop_oldest(p);
  // A page that takes nothing for a long while (a hung web process) must not make the dropped
  // records pile up in its place.
  if (dropped_ > 4096 && dropped_ > 2 * (items_.size() - dropped_)) compact();
}

bool PageEventQueue::push_log(std::string_view event, std::string_view pack,
                              std::string payload_json) {
  std::lock_guard lock(m_);
  const bool was_ready = ready_locked();
  add_record(pack_slot(pack), event, std::move(payload_json));
  return !was_ready && ready_locked();
}

bool PageEventQueue::push_logs(std::string_view event, std::string_view pack,
                               std::string_view payloads, std::span<const std::size_t> ends) {
  if (ends.empty()) return false;
  // The newest records that fit the page's share, counted from the end; the newest always.
  std::size_t first = ends.size() - 1;
  std::size_t bytes = ends.back() - (first > 0 ? ends[first - 1] : 0);
  // `ends` is cumulative: with ends {3, 7, 12} and a limit of 2 records, the last takes 5 bytes,
  // the one before it 4, and the walk stops at first = 1, so bytes 3 to 12 are copied.
  while (first > 0 && ends.size() - first < records_per_pack_) {
    const std::size_t size = ends[first - 1] - (first > 1 ? ends[first - 2] : 0);
    if (bytes + size > bytes_per_pack_) break;
    bytes += size;
    --first;
  }
  std::lock_guard lock(m_);
  const bool was_ready = ready_locked();
  const std::uint32_t slot = pack_slot(pack);
  // Records of the batch left out are newer than those waiting, which would have gone first.
  if (first > 0)
    while (!packs_[slot].seqs.empty())
      drop_oldest(packs_[slot]);
  std::size_t begin = first > 0 ? ends[first - 1] : 0;
  for (std::size_t i = first; i < ends.size(); ++i) {
    add_record(slot, event, std::string(payloads.substr(begin, ends[i] - begin)));
    begin = ends[i];
  }
  return !was_ready && ready_locked();
}

bool PageEventQueue::hold_records(bool held) {
  std::lock_guard lock(m_);
  const bool was_ready = ready_locked();
  held_ = held;
  return !was_ready && ready_locked();
}

void PageEventQueue::compact() {
  std::deque<Item> kept;
  for (auto& p : packs_)
    p.seqs.clear();
  for (auto& item : items_) {
    if (!item.live) continue;
    // Numbers are dealt again from front_seq_ to match the new indexes; bytes and records_ count
    // live records only, so they stay right.
    if (item.pack != kNoPack) packs_[item.pack].seqs.push_back(front_seq_ + kept.size());
    kept.push_back(std::move(item));
  }
  items_ = std::move(kept);
  dropped_ = 0;
}

std::string PageEventQueue::take_json() {
  std::deque<Item> items;
  {
    std::lock_guard lock(m_);
    if (!ready_locked()) {
      if (live() == 0 && !items_.empty()) compact();
      return {};
    }
    // Only the swap needs the lock; the JSON is built outside it, so threads that push do not wait
    // for it.
    items.swap(items_);
    front_seq_ += items.size();
    dropped_ = 0;
    records_ = 0;
    packs_.clear();
  }
  std::size_t size = 2;
  // The 24 are the fixed characters of one element: keys, braces, colons, the name's quotes and
  // the commas.
  for (const auto& item : items)
    if (item.live) size += item.event.size() + item.payload.size() + 24;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& item : items) {
    if (!item.live) continue;
    if (out.size() > 1) out += ',';
    out += "{\"event\":";
    core::json::quote_into(out, item.event);
    out += ",\"payload\":";
    // The payload goes in unquoted, so callers must pass complete JSON.
    out += item.payload;
    out += '}';
  }
  out += ']';
  return out;
}

bool PageEventQueue::ready() const {
  std::lock_guard lock(m_);
  return ready_locked();
}

std::size_t PageEventQueue::size() const {
  std::lock_guard lock(m_);
  return items_.size() - dropped_;
}

}  // namespace pellomire::app
