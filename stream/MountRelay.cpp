// Mount: the relay walk of the mount thread.
#include <ctime>
#include <mutex>

#include "stream/Mount.h"
#include "stream/PullSource.h"
#include "stream/SourceList.h"

void Mount::relay_step(time_t& start_over, bool& first_attempt) {
  {
    std::lock_guard<spinlock> guard(info_lock);
    if (relay_addresses.empty()) {
      return;
    }
  }
  std::shared_ptr<Source> previous = relay_source.load();
  if (previous && !previous->Stopped()) {
    return;
  }
  if (previous) {
    // A relay whose stream ends stops itself before its disconnect event reaches the mount, and
    // may still be the active source. Named beside it, a new relay would leave it an active
    // source that is no longer the relay, which an encoder connecting meanwhile does not take
    // over from; and the new relay, not connected, would take its place when it goes.
    std::lock_guard<spinlock> guard(source_lock);
    if (is_attached(previous)) {
      return;
    }
  }
  const time_t now = stats_now();
  if (difftime(now, start_over) <= static_cast<double>(disconnect_wait.load())) {
    return;
  }

  std::string relay_text;
  std::string mount_path;
  {
    std::lock_guard<spinlock> guard(info_lock);
    if (relay_addresses.empty()) {
      return;
    }
    if (current_relay == kNoRelay || current_relay >= relay_addresses.size()) {
      // The address it named was removed: the first one, without a start-over.
      current_relay = 0;
    } else if (!first_attempt) {
      ++current_relay;
      if (current_relay >= relay_addresses.size()) {
        current_relay = 0;
        start_over = now;
      }
    }
    relay_text = relay_addresses[current_relay];
    mount_path = address;
  }
  first_attempt = false;

  auto relay = std::make_shared<PullSource>(relay_text, mount_path);
  // Registered, attached and named as the relay before its thread can raise an event. Attached
  // and named in one hold: attached under the old relay's name, it could become the active
  // source (the front entry when an encoder leaves) that an encoder connecting then does not
  // take over from.
  SourceList::Add(relay);
  std::shared_ptr<Source> replaced;
  {
    std::lock_guard<spinlock> guard(source_lock);
    attach_source(relay);
    replaced = relay_source.exchange(relay);
  }
  // The registry holds the replaced relay until it has joined its thread; this reference is
  // dropped here, with no lock held.
  replaced.reset();
  relay->Start();
}
