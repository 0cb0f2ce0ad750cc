#include "server/HandshakePolicy.h"

#include <algorithm>
#include <utility>

namespace {

// The longest waiting looked at for one whose client has not answered, when a connection joins
// past the bound, and for a retry request left unanswered when room is made.
constexpr std::size_t kAnswerLookAhead = 16;
// The longest waiting connections looked at for those that may go, when there is no room.
constexpr std::size_t kRoomLookAhead = 64;

bool FlightIsOut(HandshakePolicy::Phase phase) {
  return phase == HandshakePolicy::Phase::RETRY_OUT ||
         phase == HandshakePolicy::Phase::ANSWER_WAITS ||
         phase == HandshakePolicy::Phase::HANDSHAKE;
}

} // namespace

HandshakePolicy::HandshakePolicy(Clock clock_, std::size_t working_bound_,
                                 std::function<void()> room_left_)
    : clock(clock_), working_bound(std::max<std::size_t>(working_bound_, 1)),
      room_left(std::move(room_left_)) {}

std::size_t HandshakePolicy::NetworkShare(std::size_t bound) {
  return std::max<std::size_t>(1, bound / kNetworkShareOfWaiting);
}

std::size_t HandshakePolicy::WorkingBound(std::size_t workers) {
  return std::max<std::size_t>(1, (workers + kWorkerShare - 1) / kWorkerShare);
}

std::size_t HandshakePolicy::Places() {
  std::lock_guard<std::mutex> guard(lock);
  return places.size();
}

std::size_t HandshakePolicy::Waiting() {
  std::lock_guard<std::mutex> guard(lock);
  return entries.size();
}

std::size_t HandshakePolicy::AwaitingRequest() {
  std::lock_guard<std::mutex> guard(lock);
  return requests.size();
}

std::size_t HandshakePolicy::Retried() {
  std::lock_guard<std::mutex> guard(lock);
  return retried.size();
}

std::size_t HandshakePolicy::Working() {
  std::lock_guard<std::mutex> guard(lock);
  return working;
}

bool HandshakePolicy::Join(Peer& peer, std::uint64_t network, std::size_t bound) {
  std::lock_guard<std::mutex> guard(lock);
  bool forced = false;
  if (!entries.empty() && entries.size() >= bound && !make_room(bound, clock())) {
    // The listener makes room before it accepts; only a connection made past it (a caller that
    // asks none, two listeners taking the last place) comes here, and the bound holds.
    Entry* chosen = nullptr;
    std::size_t looked = 0;
    for (auto it = entries.begin(); it != entries.end() && looked < kAnswerLookAhead;
         ++it, ++looked) {
      if (!it->working && chosen == nullptr) {
        chosen = &*it;
      }
      if (!it->working && !answered(*it)) {
        chosen = &*it;
        break;
      }
    }
    if (chosen != nullptr) {
      end(*chosen);
      forced = true;
    }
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
  if (entry.working) {
    return Step::GO_ON;
  }
  switch (entry.phase) {
  case Phase::HELLO:
    if (may_retry && under_pressure()) {
      return Step::ASK_RETRY;
    }
    break;
  case Phase::HELLO_WAITS:
  case Phase::ANSWER_WAITS:
    return Step::WAIT;
  default:
    break;
  }
  return work_or_wait(entry, ended_one);
}

HandshakePolicy::Step HandshakePolicy::Answer(Peer& peer) {
  // An answer never comes to a first hello, so it is judged as a hello no retry fits.
  return Whole(peer, false);
}

void HandshakePolicy::Stepped(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed || !peer.entry->working) {
    return;
  }
  Entry& entry = *peer.entry;
  entry.working = false;
  --working;
  // What its client sent has been read; the wait for its next answer begins now.
  entry.heard = false;
  entry.since = clock();
  give_workers();
}

bool HandshakePolicy::RetryOut(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return false;
  }
  set_phase(*peer.entry, Phase::RETRY_OUT);
  return true;
}

bool HandshakePolicy::TakePlace(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed) {
    return false;
  }
  Entry& entry = *peer.entry;
  if (!entry.placed) {
    take_place(entry);
  }
  set_phase(entry, Phase::HANDSHAKE);
  return true;
}

bool HandshakePolicy::AwaitRequest(Peer& peer, std::size_t bound) {
  std::lock_guard<std::mutex> guard(lock);
  if (!peer.listed || peer.entry->awaits_request) {
    return false;
  }
  bool ended = false;
  if (requests.size() >= bound) {
    if (Entry* chosen = request_to_end(bound); chosen != nullptr) {
      end(*chosen);
      ended = true;
    }
  }
  Entry& entry = *peer.entry;
  const bool freed = leave_handshakes(entry);
  Network& network = networks[entry.network];
  if (!network.requests.empty()) {
    by_requests.erase({network.requests.size(), entry.network});
  }
  entry.network_request = network.requests.insert(network.requests.end(), &entry);
  by_requests.insert({network.requests.size(), entry.network});
  entry.awaits_request = true;
  entry.since = clock();
  // The entry moves whole: the peer's iterator stays good.
  requests.splice(requests.end(), entries, peer.entry);
  handshake_left(freed);
  return ended;
}

void HandshakePolicy::Leave(Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  if (peer.listed) {
    remove(*peer.entry);
  }
}

void HandshakePolicy::forget_if_empty(std::uint64_t network) {
  if (auto found = networks.find(network);
      found != networks.end() && found->second.waiting == 0 && found->second.requests.empty()) {
    networks.erase(found);
  }
}

bool HandshakePolicy::under_pressure() const {
  return unworked >= kHelloPressure || places.size() >= kMaxPlaces;
}

void HandshakePolicy::set_phase(Entry& entry, Phase phase) {
  Network& network = networks[entry.network];
  switch (entry.phase) {
  case Phase::HELLO:
    --unworked;
    break;
  case Phase::HELLO_WAITS:
    --unworked;
    network.hellos.erase(entry.queued);
    if (network.hellos.empty()) {
      turns.erase(network.turn);
    }
    break;
  case Phase::RETRY_OUT:
    retried.erase(entry.queued);
    break;
  case Phase::ANSWER_WAITS:
    answers.erase(entry.queued);
    break;
  default:
    break;
  }
  entry.phase = phase;
  entry.heard = false;
  switch (phase) {
  case Phase::HELLO:
    ++unworked;
    break;
  case Phase::HELLO_WAITS:
    ++unworked;
    if (network.hellos.empty()) {
      network.turn = turns.insert(turns.begin(), entry.network);
    }
    entry.queued = network.hellos.insert(network.hellos.end(), &entry);
    entry.since = clock();
    break;
  case Phase::RETRY_OUT:
    entry.queued = retried.insert(retried.end(), &entry);
    entry.since = clock();
    break;
  case Phase::ANSWER_WAITS:
    entry.queued = answers.insert(answers.end(), &entry);
    break;
  default:
    break;
  }
  entry.peer->flight_out.store(FlightIsOut(phase), std::memory_order_relaxed);
}

void HandshakePolicy::remove(Entry& entry) {
  Peer* peer = entry.peer;
  peer->listed = false;
  if (entry.awaits_request) {
    Network& network = networks[entry.network];
    by_requests.erase({network.requests.size(), entry.network});
    network.requests.erase(entry.network_request);
    if (!network.requests.empty()) {
      by_requests.insert({network.requests.size(), entry.network});
    }
    forget_if_empty(entry.network);
    requests.erase(peer->entry);
    return;
  }
  const bool freed = leave_handshakes(entry);
  forget_if_empty(entry.network);
  entries.erase(peer->entry);
  handshake_left(freed);
}

bool HandshakePolicy::leave_handshakes(Entry& entry) {
  if (entry.placed) {
    free_place(entry);
  }
  const bool freed = entry.working;
  if (freed) {
    entry.working = false;
    --working;
  }
  set_phase(entry, Phase::DONE);
  --networks[entry.network].waiting;
  return freed;
}

void HandshakePolicy::handshake_left(bool worker_freed) {
  if (room_wanted) {
    room_wanted = false;
    room_left();
  }
  if (worker_freed) {
    give_workers();
  }
}

void HandshakePolicy::end(Entry& entry) {
  Peer* peer = entry.peer;
  remove(entry);
  peer->End();
}

bool HandshakePolicy::take_place(Entry& entry) {
  bool ended = false;
  if (places.size() >= kMaxPlaces) {
    if (Entry* chosen = place_to_end(); chosen != nullptr) {
      end(*chosen);
      ended = true;
    }
  }
  Network& network = networks[entry.network];
  if (!network.places.empty()) {
    by_places.erase({network.places.size(), entry.network});
  }
  entry.network_place = network.places.insert(network.places.end(), &entry);
  by_places.insert({network.places.size(), entry.network});
  entry.place = places.insert(places.end(), &entry);
  entry.placed = true;
  entry.since = clock();
  return ended;
}

void HandshakePolicy::free_place(Entry& entry) {
  Network& network = networks[entry.network];
  by_places.erase({network.places.size(), entry.network});
  network.places.erase(entry.network_place);
  if (!network.places.empty()) {
    by_places.insert({network.places.size(), entry.network});
  }
  places.erase(entry.place);
  entry.placed = false;
}

HandshakePolicy::Entry* HandshakePolicy::place_to_end() {
  // The network holding the most past its share gives up its own; with none past it, the
  // longest waiting of all goes. Every place of those is looked at: silent ones behind clients
  // that answered are found too.
  const std::list<Entry*>* candidates = &places;
  if (!by_places.empty() && by_places.rbegin()->first > kNetworkPlaces) {
    candidates = &networks[by_places.rbegin()->second].places;
  }
  Entry* longest = nullptr;
  for (Entry* place : *candidates) {
    // A place being worked, or waiting for a worker, has its client's answer: it is the
    // server's turn, and the key exchange it costs is done or about to be.
    if (place->working || place->phase == Phase::ANSWER_WAITS) {
      continue;
    }
    longest = longest != nullptr ? longest : place;
    if (!answered(*place)) {
      return place;
    }
  }
  return longest;
}

HandshakePolicy::Entry* HandshakePolicy::request_to_end(std::size_t bound) {
  // Of the first kRoomLookAhead of a list, oldest first, one whose client has sent nothing or
  // has gone: a client whose request has come is about to be read. Else the oldest.
  const auto oldest_silent = [](auto& list, auto entry_of) -> Entry* {
    std::size_t looked = 0;
    for (auto it = list.begin(); it != list.end() && looked < kRoomLookAhead; ++it, ++looked) {
      Entry& entry = entry_of(*it);
      if (const Peer::Sight sight = entry.peer->Look();
          sight == Peer::Sight::NOTHING || sight == Peer::Sight::GONE) {
        return &entry;
      }
    }
    return list.empty() ? nullptr : &entry_of(list.front());
  };
  // The network holding the most past its share gives up its own; with none past it, any
  // network's.
  if (!by_requests.empty() && by_requests.rbegin()->first > NetworkShare(bound)) {
    return oldest_silent(networks[by_requests.rbegin()->second].requests,
                         [](Entry* entry) -> Entry& { return *entry; });
  }
  return oldest_silent(requests, [](Entry& entry) -> Entry& { return entry; });
}

HandshakePolicy::Step HandshakePolicy::work_or_wait(Entry& entry, bool* ended_one) {
  if (working < working_bound) {
    // Every free worker is given at once, so nothing waits for one now.
    const bool ended = !entry.placed && take_place(entry);
    if (ended && ended_one != nullptr) {
      *ended_one = true;
    }
    entry.working = true;
    ++working;
    set_phase(entry, Phase::HANDSHAKE);
    return Step::GO_ON;
  }
  set_phase(entry, entry.phase == Phase::HELLO ? Phase::HELLO_WAITS : Phase::ANSWER_WAITS);
  return Step::WAIT;
}

void HandshakePolicy::give_workers() {
  while (working < working_bound) {
    Entry* next = nullptr;
    if (!answers.empty()) {
      next = answers.front();
    } else if (!turns.empty()) {
      next = networks[turns.front()].hellos.back();
    } else {
      return;
    }
    if (next->peer->Look() == Peer::Sight::GONE) {
      end(*next);
      continue;
    }
    const std::uint64_t network_key = next->network;
    const bool first_hello = next->phase == Phase::HELLO_WAITS;
    next->working = true;
    ++working;
    set_phase(*next, Phase::HANDSHAKE);
    if (first_hello) {
      // The network served goes behind the others that wait, the newest of which come first.
      if (Network& network = networks[network_key];
          !network.hellos.empty() && network.turn == turns.begin()) {
        turns.splice(turns.end(), turns, network.turn);
      }
    }
    if (!next->placed) {
      take_place(*next);
    }
    next->peer->GoOn();
  }
}

bool HandshakePolicy::answered(Entry& entry) {
  if (entry.working || entry.phase == Phase::ANSWER_WAITS) {
    return true;
  }
  if (entry.phase != Phase::RETRY_OUT && entry.phase != Phase::HANDSHAKE) {
    return false;
  }
  if (!entry.heard) {
    // What came stays unread until its owner's next step: once seen, it need not be looked at
    // again.
    const Peer::Sight sight = entry.peer->Look();
    entry.heard = sight == Peer::Sight::PART || sight == Peer::Sight::WHOLE;
  }
  return entry.heard;
}

int HandshakePolicy::may_go(Entry& entry, std::int64_t now) {
  // One being stepped ends by itself if its peer has gone; ended now, it would leave its worker
  // to the next while that still works.
  if (entry.working) {
    return 0;
  }
  const Peer::Sight sight = entry.peer->Look();
  if (sight == Peer::Sight::GONE) {
    return -1;
  }
  switch (entry.phase) {
  case Phase::HELLO:
    return sight == Peer::Sight::WHOLE ? 0 : 1;
  case Phase::HELLO_WAITS:
    return now - entry.since >= kWorkerGraceMs ? 1 : 0;
  case Phase::RETRY_OUT:
    return sight == Peer::Sight::NOTHING && now - entry.since >= kRetryGraceMs ? 1 : 0;
  case Phase::HANDSHAKE:
    return sight == Peer::Sight::NOTHING && now - entry.since >= kAnswerGraceMs ? 1 : 0;
  default:
    return 0;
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
      end(entry);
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
  // A network past its share has had its part; the others' half hellos are theirs to finish.
  // Else the one that has waited longest goes: a client on a busy machine may be slow to answer
  // a retry request, and the hellos of a crowd that waited longer go before it.
  Entry* chosen = over_share != nullptr ? over_share : first;
  if (chosen != nullptr) {
    end(*chosen);
    return true;
  }
  // A client that left a retry request unanswered has cost a few microseconds, and a client
  // that answers does so within a round trip: one further back goes.
  looked = 0;
  for (auto it = retried.begin(); it != retried.end() && looked < kAnswerLookAhead;
       ++it, ++looked) {
    if (may_go(**it, now) != 0) {
      end(**it);
      return true;
    }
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
      end(entry);
      return true;
    }
  }
  return false;
}
