#pragma once
// Reads and sets the private state of a listening receiver that the admission and streaming
// tests need: its reserve flag, its kick flag, the mount it plays.

#include <memory>
#include <utility>

#include "stream/Receiver.h"

class ReceiverStreamPeer {
public:
  static void SetVip(Receiver& r, bool vip) { r.vip.store(vip); }
  static bool Kicked(Receiver& r) { return r.kicked.load(); }
  static std::shared_ptr<Mount> Playing(Receiver& r) { return r.mount; }
  static std::uint64_t TimeLimit(Receiver& r) { return r.admission.TimeLimit(); }
};
