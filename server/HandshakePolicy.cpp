#include "server/HandshakePolicy.h"

#include <algorithm>
#include <utility>

namespace {

// The longest waiting places looked at for one whose client has not answered, when one must end.
constexpr std::size_t kAnswerLookAhead = 16;
// The longest waiting connections looked at for those that may go, when there is no room.
constexpr std::size_t kRoomLookAhead = 64;

} // namespace

HandshakePolicy::HandshakePolicy(Clock clock_, std::function<void()> room_left_)
    : clock(clock_), room_left(std::move(room_left_)) {}

std::size_t HandshakePolicy::NetworkShare(std::size_t bound) {
  return std::max<std::size_t>(1, bound / kNetworkShareOfWaiting);
}

std::size_t HandshakePolicy::Places() {
  std::lock_guard<std::mutex> guard(lock);
  return places.size();
}

std::size_t HandshakePolicy::Waiting() {
  std::lock_guard<std::mutex> guard(lock);
  return entries.size();
}

std::size_t HandshakePolicy::Retried() {
  std::lock_guard<std::mutex> guard(lock);
  return retried.size();
}

bool HandshakePolicy::Join(Peer& peer, std::uint64_t network, std::size_t bound) {
  std::lock_guard<std::mutex> guard(lock);
  bool forced = false;
  if (!entries.empty() && entries.size() >= bound && !make_room(bound, clock())) {
    // The listener makes room before it accepts; only a connection made past it (a caller that
    // asks none, two listeners taking the last place) comes here, and the bound holds.
    Entry* chosen = &entries.front();
    std::size_t looked = 0;
    for (auto it = entries.begin(); it != entries.end() && looked < kAnswerLookAhead;
         ++it, ++looked) {
      if (!answered(*it)) {
        chosen = &*it;
        break;
      }
    }
    end(*chosen, true);
    forced = true;
  }
  Entry entry;
  entry.peer = &peer;
  entry.network = network;
  peer.entry = entries.insert(entries.end(), entry);
  peer.listed = true;
  ++unworked;
  ++networks[network].waiting;
  return forced;
}

bool HandshakePolicy::MakeRoom(std::size_t bound) {
  std::lock_guard<std::mutex> guard(lock);
  if (entries.size() < bound || make_room(bound, clock())) {
    return true;
  }
  room_wanted = true;
  return false;
}

HandshakePolicy::Step HandshakePolicy::Whole(Peer& peer, bool may_retry, bool* ended_one) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return Step::END;
  }
  Entry& entry = *peer.entry;
  if (entry.state == State::PLACE) {
    return Step::GO_ON;
  }
  if (entry.unworked && may_retry && under_pressure()) {
    return Step::ASK_RETRY;
  }
  if (networks[entry.network].places >= kNetworkPlaces) {
    // The network's own place that its client left unanswered longest goes to its next hello.
    const std::int64_t now = clock();
    Entry* given_up = nullptr;
    std::size_t looked = 0;
    for (Entry* place : places) {
      if (place->network != entry.network) {
        continue;
      }
      if (may_go(*place, now) != 0) {
        given_up = place;
        break;
      }
      if (++looked == kAnswerLookAhead) {
        break;
      }
    }
    if (given_up == nullptr) {
      set_state(entry, State::DEFERRED);
      return Step::WAIT;
    }
    end(*given_up, false);
  }
  if (places.size() >= kMaxPlaces) {
    end_longest_place();
    if (ended_one != nullptr) {
      *ended_one = true;
    }
  }
  set_state(entry, State::PLACE);
  return Step::GO_ON;
}

bool HandshakePolicy::RetryOut(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return false;
  }
  set_state(*peer.entry, State::RETRY_OUT);
  return true;
}

bool HandshakePolicy::TakePlace(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return false;
  }
  if (peer.entry->state != State::PLACE) {
    if (places.size() >= kMaxPlaces) {
      end_longest_place();
    }
    set_state(*peer.entry, State::PLACE);
  }
  return true;
}

void HandshakePolicy::Leave(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return;
  }
  const bool place = peer.entry->state == State::PLACE;
  const std::uint64_t network = peer.entry->network;
  remove(*peer.entry);
  if (place) {
    grant(network);
  }
}

std::int64_t HandshakePolicy::RecheckMs(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed || peer.entry->state != State::DEFERRED) {
    return -1;
  }
  const std::uint64_t network = peer.entry->network;
  // Places are listed in the order they were taken: the network's first is its oldest.
  for (const Entry* place : places) {
    if (place->network == network) {
      const std::int64_t due = place->since + kAnswerGraceMs - clock();
      // Past its grace and kept, its client answered: it leaves within a worker's turn.
      return due > 0 ? due : kAnswerGraceMs;
    }
  }
  return kAnswerGraceMs;
}

bool HandshakePolicy::under_pressure() const {
  return unworked >= kHelloPressure || places.size() >= kMaxPlaces;
}

void HandshakePolicy::set_state(Entry& entry, State state) {
  Counts& counts = networks[entry.network];
  switch (entry.state) {
  case State::DEFERRED:
    --counts.deferred;
    break;
  case State::RETRY_OUT:
    retried.erase(entry.indexed);
    break;
  case State::PLACE:
    places.erase(entry.indexed);
    --counts.places;
    break;
  case State::ARRIVING:
    break;
  }
  entry.state = state;
  switch (state) {
  case State::DEFERRED:
    ++counts.deferred;
    break;
  case State::RETRY_OUT:
    entry.indexed = retried.insert(retried.end(), &entry);
    entry.since = clock();
    break;
  case State::PLACE:
    entry.indexed = places.insert(places.end(), &entry);
    ++counts.places;
    entry.since = clock();
    break;
  case State::ARRIVING:
    break;
  }
  const bool flight_out = state == State::RETRY_OUT || state == State::PLACE;
  if (flight_out && entry.unworked) {
    entry.unworked = false;
    --unworked;
  }
  entry.peer->answer_awaited.store(flight_out, std::memory_order_relaxed);
}

void HandshakePolicy::remove(Entry& entry) {
  set_state(entry, State::ARRIVING);
  if (entry.unworked) {
    --unworked;
  }
  if (auto counts = networks.find(entry.network);
      counts != networks.end() && --counts->second.waiting == 0) {
    networks.erase(counts);
  }
  Peer* peer = entry.peer;
  peer->listed = false;
  entries.erase(peer->entry);
  if (room_wanted) {
    room_wanted = false;
    room_left();
  }
}

void HandshakePolicy::end(Entry& entry, bool pass_place) {
  Peer* peer = entry.peer;
  const bool place = entry.state == State::PLACE;
  const std::uint64_t network = entry.network;
  remove(entry);
  peer->End();
  if (place && pass_place) {
    grant(network);
  }
}

bool HandshakePolicy::answered(Entry& entry) {
  if (entry.state != State::RETRY_OUT && entry.state != State::PLACE) {
    return false;
  }
  const Peer::Sight sight = entry.peer->Look();
  return sight == Peer::Sight::PART || sight == Peer::Sight::WHOLE;
}

int HandshakePolicy::may_go(Entry& entry, std::int64_t now) {
  const Peer::Sight sight = entry.peer->Look();
  if (sight == Peer::Sight::GONE) {
    return -1;
  }
  switch (entry.state) {
  case State::ARRIVING:
    return sight == Peer::Sight::WHOLE ? 0 : 1;
  case State::DEFERRED:
    return 0;
  case State::RETRY_OUT:
    return sight == Peer::Sight::NOTHING && now - entry.since >= kRetryGraceMs ? 1 : 0;
  case State::PLACE:
    return sight == Peer::Sight::NOTHING && now - entry.since >= kAnswerGraceMs ? 1 : 0;
  }
  return 0;
}

void HandshakePolicy::end_longest_place() {
  // A client that has answered the server's flight waits only for a worker, which a crowd of
  // handshakes begun since may keep busy: the longest waiting for its client goes instead.
  Entry* chosen = places.front();
  std::size_t looked = 0;
  for (auto it = places.begin(); it != places.end() && looked < kAnswerLookAhead; ++it, ++looked) {
    if (!answered(**it)) {
      chosen = *it;
      break;
    }
  }
  end(*chosen, false);
}

void HandshakePolicy::grant(std::uint64_t network) {
  auto found = networks.find(network);
  if (found == networks.end()) {
    return;
  }
  Counts& counts = found->second;
  for (auto it = entries.rbegin(); it != entries.rend() && counts.deferred > 0 &&
                                   counts.places < kNetworkPlaces && places.size() < kMaxPlaces;
       ++it) {
    if (it->network == network && it->state == State::DEFERRED) {
      set_state(*it, State::PLACE);
      it->peer->GoOn();
    }
  }
}

bool HandshakePolicy::make_room(std::size_t bound, std::int64_t now) {
  const std::size_t share = NetworkShare(bound);
  // Those whose peer has gone all go; else the first that may go by the order below.
  Entry* first = nullptr;
  Entry* over_share = nullptr;
  bool ended = false;
  std::size_t looked = 0;
  for (auto it = entries.begin(); it != entries.end() && looked < kRoomLookAhead; ++looked) {
    Entry& entry = *it++;
    const int verdict = may_go(entry, now);
    if (verdict < 0) {
      end(entry, true);
      ended = true;
    } else if (verdict > 0) {
      first = first != nullptr ? first : &entry;
    } else if (over_share == nullptr && networks[entry.network].waiting > share &&
               !answered(entry)) {
      over_share = &entry;
    }
  }
  if (ended) {
    return true;
  }
  // A client that left a retry request unanswered has cost a few microseconds, and a client
  // that answers does so within a round trip.
  looked = 0;
  for (auto it = retried.begin(); it != retried.end() && looked < kAnswerLookAhead;
       ++it, ++looked) {
    if (may_go(**it, now) != 0) {
      end(**it, true);
      return true;
    }
  }
  // A network past its share has had its part; the others' half hellos are theirs to finish.
  Entry* chosen = over_share != nullptr ? over_share : first;
  if (chosen != nullptr) {
    end(*chosen, true);
    return true;
  }
  // Every one of them is a whole hello that waits to be worked, or a client that has answered:
  // a network past its share gives up its longest waiting, and none other does.
  auto most = std::max_element(networks.begin(), networks.end(), [](const auto& a, const auto& b) {
    return a.second.waiting < b.second.waiting;
  });
  if (most == networks.end() || most->second.waiting <= share) {
    return false;
  }
  const std::uint64_t network = most->first;
  for (Entry& entry : entries) {
    if (entry.network == network && !answered(entry)) {
      end(entry, true);
      return true;
    }
  }
  return false;
}
