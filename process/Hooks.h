#pragma once
// Hooks: the calls that lower layers make upwards, installed by the top layer. Each lower layer
// declares what it needs as a plain function pointer; this is the one place that fills them in:
// - listeners hand every accepted connection to a new receiver in the receiver registry;
// - the user registry looks up mounts in the mount registry;
// - the event log's status line reads the mount and source registries;
// - a configuration reload removes the mounts of vanished Source groups and reloads the TLS
//   certificates;
// - a mount makes and drives its publication in the stream directories;
// - a receiver offers requests to the web panel and takes its refusal pages from it.
//
// Install runs on the main thread before any service starts (Quillmoor::Start calls it first);
// tests that drive those paths call it themselves. Calling it again changes nothing.

class Hooks {
public:
  static void Install();
};
