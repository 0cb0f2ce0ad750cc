/*
 * Keeps registrations in a vector indexed by key, beside a min-heap of slots that say when each is
 * due. A heap slot is never edited: a new due time pushes another slot, and outdated ones are
 * discarded once they reach the top. A cycle runs from TakeDue, which marks entries as taken, to
 * Reschedule, which clears the mark and queues them again.
 */
#include "core/PollSchedule.h"

#include <algorithm>
#include <utility>

std::uint32_t PollSchedule::Add(std::shared_ptr<ThreadPoolWork> item, std::int64_t now) {
  std::uint32_t key;
  if (!free_keys.empty()) {
    key = free_keys.back();
    free_keys.pop_back();
  } else {
    key = static_cast<std::uint32_t>(entries.size());
    entries.emplace_back();
  }
  // Must run before the item is moved from below, since the raw pointer is the map key.
  auto [found, inserted] = newest.try_emplace(item.get(), key);
  Entry& entry = entries[key];
  entry = Entry();
  entry.next_of_item = inserted ? kNone : found->second;
  found->second = key;
  entry.item = std::move(item);
  entry.due = now;
  entry.sequence = next_sequence++;
  order.push(Slot{now, entry.sequence, key});
  ++by_item_count;
  return key;
}

bool PollSchedule::Remove(const ThreadPoolWork* item) {
  auto found = newest.find(item);
  if (found == newest.end()) {
    return false;
  }
  const std::uint32_t key = found->second;
  Entry& entry = entries[key];
  if (entry.next_of_item == kNone) {
    newest.erase(found);
  } else {
    found->second = entry.next_of_item;
  }
  entry = Entry();
  free_keys.push_back(key);
  --by_item_count;
  return true;
}

void PollSchedule::PollBy(const ThreadPoolWork* item, std::int64_t due) {
  auto found = newest.find(item);
  if (found == newest.end()) {
    return;
  }
  for (std::uint32_t key = found->second; key != kNone; key = entries[key].next_of_item) {
    Entry& entry = entries[key];
    // Only moves an entry forward: with due 500, a call with 200 pushes a second slot, while one
    // with 800 changes nothing.
    if (entry.taken || entry.due <= due) {
      continue;
    }
    entry.due = due;
    order.push(Slot{due, entry.sequence, key});
  }
}

bool PollSchedule::current(const Slot& slot) const {
  const Entry& entry = entries[slot.key];
  // The sequence exposes a slot whose key was reused: a slot with sequence 7 fails once the key
  // holds sequence 12.
  return entry.item && !entry.taken && entry.sequence == slot.sequence && entry.due == slot.due;
}

void PollSchedule::drop_stale() {
  while (!order.empty() && !current(order.top())) {
    order.pop();
  }
}

void PollSchedule::TakeDue(std::int64_t now, std::vector<std::uint32_t>& keys) {
  keys.clear();
  for (drop_stale(); !order.empty() && order.top().due <= now; drop_stale()) {
    const std::uint32_t key = order.top().key;
    order.pop();
    // Also voids duplicate slots: an entry brought from 500 to 200, polled, then rescheduled to
    // 500 has two matching slots, yet is handed out once.
    entries[key].taken = true;
    keys.push_back(key);
  }
}

void PollSchedule::Reschedule(std::uint32_t key, std::int64_t polled, std::int64_t due) {
  if (key >= entries.size() || !entries[key].item || !entries[key].taken) {
    return;
  }
  Entry& entry = entries[key];
  entry.taken = false;
  entry.fresh = false;
  entry.last_poll = polled;
  entry.due = due;
  if (due != kNever) {
    order.push(Slot{due, entry.sequence, key});
  }
}

PollSchedule::Entry* PollSchedule::Find(std::uint32_t key) {
  // The pointer goes stale when Add grows the vector.
  return key < entries.size() && entries[key].item ? &entries[key] : nullptr;
}

std::int64_t PollSchedule::NextDue() {
  drop_stale();
  return order.empty() ? kNever : order.top().due;
}

std::vector<std::uint32_t> PollSchedule::Keys() const {
  std::vector<std::uint32_t> keys;
  keys.reserve(by_item_count);
  for (std::uint32_t key = 0; key < entries.size(); ++key) {
    if (entries[key].item) {
      keys.push_back(key);
    }
  }
  // Reused keys break registration order, so key order alone would not do.
  std::sort(keys.begin(), keys.end(), [this](std::uint32_t a, std::uint32_t b) {
    return entries[a].sequence < entries[b].sequence;
  });
  return keys;
}
