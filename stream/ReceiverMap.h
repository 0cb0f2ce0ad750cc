#pragma once
// Receivers by identifier. Each key views the identifier of the receiver its own entry holds
// (fixed for the receiver's life), so a key lives exactly as long as its entry and the
// registries keep no second copy of the text.

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

class Receiver;

using ReceiverMap = std::map<std::string_view, std::shared_ptr<Receiver>>;

// Enters the receiver under its identifier. An entry with the same identifier is replaced
// whole, key included, since its key views the receiver it held.
void EnterReceiver(ReceiverMap& receivers, std::shared_ptr<Receiver> receiver);
