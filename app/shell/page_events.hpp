// What waits for the page between two deliveries: the events in the order they were raised, of
// which a pack's game log records only those the page would still keep.
//
// The game's output must never wait for the page: the game log file keeps every line, and the
// page keeps only the last kPageLogRecords records of a pack, so a record that more recent ones
// would push out of the page before it is drawn need not cross to it at all. Every other event
// goes through whole and in order, and the records that stay keep their places among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellomire::app {

// The live records of one pack that the page keeps.
inline constexpr std::size_t kPageLogRecords = 2000;
// What the records of one pack waiting for the page take at most, in bytes of their payloads:
// records may be large (an event holds up to 16 MiB), and a page that holds gigabytes of them
// stops answering anyway. The newest record always stays.
inline constexpr std::size_t kPageLogBytes = 64 * 1024 * 1024;

class PageEventQueue {
 public:
  explicit PageEventQueue(std::size_t records_per_pack = kPageLogRecords,
                          std::size_t bytes_per_pack = kPageLogBytes);

  // Any thread. True when the queue had nothing to deliver before and has now: the caller
  // arranges a delivery.
  bool push(std::string_view event, std::string payload_json);
  // A game log record of `pack`; the pack's oldest waiting record goes when it has too many.
  bool push_log(std::string_view event, std::string_view pack, std::string payload_json);
  // Records of `pack` in a row, their payloads one after the other in `payloads`, each ending
  // where `ends` says: of those only the ones the page would keep are copied.
  bool push_logs(std::string_view event, std::string_view pack, std::string_view payloads,
                 std::span<const std::size_t> ends);

  // Whether the records wait until the page wants them again: a page that shows none need not
  // take them as they come, and what waits stays what the page would keep. They still go with
  // any other event, before which they were raised, so that the page sees everything in order.
  // True when letting them go gave the queue something to deliver.
  bool hold_records(bool held);

  // Everything waiting, in order, as one JSON array [{"event":NAME,"payload":PAYLOAD},...];
  // empty when nothing is to be delivered. The queue is empty afterwards, but for records held.
  std::string take_json();

  // Whether take_json has something to give.
  bool ready() const;
  // Events waiting (records dropped for the page not counted).
  std::size_t size() const;

 private:
  static constexpr std::uint32_t kNoPack = UINT32_MAX;
  struct Item {
    std::string event;
    std::string payload;
    std::uint32_t pack = kNoPack;
    bool live = true;
  };
  struct PackRecords {
    std::string pack;
    // Sequence numbers of the pack's waiting records, oldest first.
    std::deque<std::uint64_t> seqs;
    std::size_t bytes = 0;
  };

  bool ready_locked() const { return live() > records_ || (!held_ && records_ > 0); }
  std::size_t live() const { return items_.size() - dropped_; }
  std::uint32_t pack_slot(std::string_view pack);
  // Adds a record of the pack in `slot` and drops what the page would no longer keep.
  void add_record(std::uint32_t slot, std::string_view event, std::string payload);
  void drop_oldest(PackRecords& p);
  void compact();

  const std::size_t records_per_pack_;
  const std::size_t bytes_per_pack_;
  mutable std::mutex m_;
  std::deque<Item> items_;
  // The sequence number of items_.front().
  std::uint64_t front_seq_ = 0;
  std::size_t dropped_ = 0;
  // Live records waiting, of every pack.
  std::size_t records_ = 0;
  bool held_ = false;
  std::vector<PackRecords> packs_;
};

}  // namespace pellomire::app
