#pragma once
// PollSchedule: the thread pool manager's registrations, ordered by the time each is next due
// for a poll, so that a cycle visits only the items whose time has come. Times are whole
// milliseconds of one monotonic clock, chosen by the caller.
//
// An item registered twice has two entries (it is polled twice when both are due); Remove takes
// out one of them. Every entry has a key (its place; the key of a removed entry is given to a
// later one); among entries due at the same time the older registration comes first.
//
// Ownership: an entry holds a shared pointer to its item until it is removed.
// Threads: none of its own and no lock; the manager thread alone uses it.

#include <cstdint>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

class ThreadPoolWork;

class PollSchedule {
public:
  // The due time of an entry that waits for PollBy.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  struct Entry {
    std::shared_ptr<ThreadPoolWork> item;
    std::int64_t due = 0;
    // The time of its last poll; meaningless while `fresh`.
    std::int64_t last_poll = 0;
    // Order of registration.
    std::uint64_t sequence = 0;
    // The next older entry of the same item, or kNone.
    std::uint32_t next_of_item = 0;
    // Not polled since its registration.
    bool fresh = true;
    // Handed out by TakeDue and not yet rescheduled.
    bool taken = false;
  };

  // A new entry of the item, due at `now`; answers its key.
  std::uint32_t Add(std::shared_ptr<ThreadPoolWork> item, std::int64_t now);
  // Takes out the newest entry of the item, also one handed out by TakeDue; false when it has
  // none. Its key may be given to a later entry.
  bool Remove(const ThreadPoolWork* item);
  // Every entry of the item is due at `due` at the latest. Entries handed out by TakeDue and
  // items without an entry are left alone.
  void PollBy(const ThreadPoolWork* item, std::int64_t due);
  // Hands out the keys of the entries due at `now`, by due time, then registration. Until
  // Reschedule they are out of the order (PollBy leaves them alone), but Remove still takes
  // them out.
  void TakeDue(std::int64_t now, std::vector<std::uint32_t>& keys);
  // Puts an entry handed out by TakeDue back, polled at `polled`, next due at `due` (kNever:
  // only a PollBy makes it due). A key removed meanwhile is ignored.
  void Reschedule(std::uint32_t key, std::int64_t polled, std::int64_t due);
  // The entry under the key; null when it was removed.
  Entry* Find(std::uint32_t key);
  // The earliest due time of an entry not handed out; kNever when none is due ever.
  std::int64_t NextDue();
  std::size_t Size() const { return by_item_count; }
  // The keys of all entries in order of registration.
  std::vector<std::uint32_t> Keys() const;

private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    std::int64_t due;
    std::uint64_t sequence;
    std::uint32_t key;
    bool operator>(const Slot& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  // Whether a slot still stands for its entry: a PollBy that brings an entry forward leaves its
  // older slot behind, and removed entries leave theirs; both are dropped when they come up.
  bool current(const Slot& slot) const;
  void drop_stale();

  // Entries by key; a removed entry's item is null and its key waits in `free_keys`.
  std::vector<Entry> entries;
  std::vector<std::uint32_t> free_keys;
  // The newest entry of each item; older ones follow Entry::next_of_item.
  std::unordered_map<const ThreadPoolWork*, std::uint32_t> newest;
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> order;
  std::uint64_t next_sequence = 0;
  std::size_t by_item_count = 0;
};
