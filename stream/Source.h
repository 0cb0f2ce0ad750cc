#pragma once
// Source: the input side of a mount, and the common base of the pushed source (an encoder's
// connection) and the relay source. A source owns the connection it reads, the input reader and
// the packet buffer chosen from its request headers, its current metadata and the display
// fields of its stream; it reads on a thread of its own and reports connect, disconnect and
// metadata changes to its event listeners (the mounts it is attached to).
//
// Ownership: always made with std::make_shared of the concrete type; the self pointer comes
// from `get_ptr` (one weak self-reference shared by every base, see
// inheritable_enable_shared_from_this). The source registry holds one reference until the
// reading thread has been joined, so the last reference is never dropped on that thread; the
// destructor stops the packet buffer and joins the thread.
//
// Threads and locks:
// - the reading thread runs `Process`, `ProcessHeaders` and raises the three events; the
//   events run the listeners on that thread with no lock of the source held;
// - `info_lock` guards uuid, path, the two addresses and the display fields; ProcessHeaders
//   holds it for its whole run, so the getters wait until the headers are processed;
// - `listener_lock` guards `event_listeners`, held only to copy, append or erase;
// - `pointer_lock` makes reads and replacements of `buffer`, `reader`, `metadata` and `user`
//   atomic with respect to each other; it is held for the copy or the store alone, and is the
//   innermost lock (ProcessHeaders takes it under info_lock to publish reader and buffer);
// - `stop` and `connected` are atomics (sequentially consistent stores, plain loads).
// - `thread_lock` guards `thread`: held while the thread is made and its handle stored, and
//   while WaitForStop tests and joins it. The reading thread never takes it.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ThreadPool.h"
#include "core/spinlock.h"

class MediaReader;
class PacketBuffer;
class Request;
class Socket;
class Source;
class User;
struct METADATA;

// The one weak self-reference of an object that several classes of one hierarchy hand out.
class MultipleInheritableEnableSharedFromThis
    : public std::enable_shared_from_this<MultipleInheritableEnableSharedFromThis> {
public:
  virtual ~MultipleInheritableEnableSharedFromThis() = default;
};

// Derive from this (instead of std::enable_shared_from_this) in every class of a hierarchy that
// needs a self pointer of its own type: the base is virtual, so the object keeps one weak
// reference. shared_from_this throws std::bad_weak_ptr when the object is not owned and answers
// an empty pointer when the object is no T.
template <class T>
class inheritable_enable_shared_from_this : virtual public MultipleInheritableEnableSharedFromThis {
public:
  ~inheritable_enable_shared_from_this() override = default;

  std::shared_ptr<T> shared_from_this() {
    return std::dynamic_pointer_cast<T>(
        MultipleInheritableEnableSharedFromThis::shared_from_this());
  }
};

// What a source reports to the mounts it is attached to. Called on the source's reading thread
// (metadata also on the thread that calls Source::SetMetadata) with no lock of the source held,
// so a handler may call Source::RemoveEventListener or any getter. No virtual destructor: a
// listener is held through a shared pointer made from the implementing class.
class SourceEvent {
public:
  virtual void SourceConnect(std::shared_ptr<Source>) {}
  virtual void SourceDisconnect(std::shared_ptr<Source>) {}
  virtual void SourceMetadataChanged(std::shared_ptr<Source>, std::shared_ptr<METADATA>) {}
};

class Source : public inheritable_enable_shared_from_this<Source>, public ThreadPoolWork {
public:
  // What a source says of its stream, from its encoder's or its upstream's header fields; a
  // mount keeps a copy of its active source's.
  struct Details {
    std::string name;
    std::string description;
    std::string genre;
    std::string bitrate;
    std::string url;
    std::string content_type;
    std::string audio_info;
  };
  // A value copy of the display fields, for the mount.
  struct Description : Details {
    std::string spare1; // always empty
    std::string spare2; // always empty
    bool is_public = false;
    time_t connect_time = 0;
    std::string ip;
  };

  // Stops the packet buffer (it leaves the thread pool), then WaitForStop, then releases the
  // members. Must not run on the source's own thread.
  ~Source() override;

  // Launches the reading thread (base: nothing).
  virtual void Start();
  // The reading loop, run on `thread` (base: nothing).
  void Process() override;
  // Sets the stop flag and interrupts the connection the reader reads, so that a read waiting
  // for the peer returns; does not wait. The loop notices the flag at its next step.
  void SignalStop() override;
  // The self pointer; throws std::bad_weak_ptr when the source is not owned.
  virtual std::shared_ptr<Source> get_ptr();

  // Stops as SignalStop does and joins the thread when it is joinable (after a start in
  // progress has stored it). Never on the source's thread.
  void WaitForStop();
  // A stop was requested or the loop ended; the thread may still run.
  bool Stopped();
  bool Connected();
  // Whether the connection the source reads has ended (the peer closed or shut down its
  // sending, or it failed), also while bytes sent before the end wait unread. False without a
  // connection to ask. Any thread.
  bool ConnectionEnded();

  std::string GetUUID();
  std::string GetName();
  std::string GetPath();
  void SetPath(std::string new_path);
  Description GetDescription();

  // Copies; any may be empty.
  std::shared_ptr<METADATA> GetMetadata();
  std::shared_ptr<User> GetUser();
  std::shared_ptr<MediaReader> GetReader();
  std::shared_ptr<PacketBuffer> GetBuffer();

  // Appends without looking for duplicates.
  void AddEventListener(std::shared_ptr<SourceEvent> listener);
  // Erases the first entry that is the same object; an absent listener changes nothing.
  void RemoveEventListener(std::shared_ptr<SourceEvent> listener);

  // Raise the events on a copy of the listeners; the self pointer is requested only when there
  // is a listener.
  void EventConnected();
  void EventDisconnected();
  void EventMetadataChanged();

  // Metadata from outside (encoder metadata update): ignored when equal to the current record,
  // else it becomes current, rides on the buffer's next packet and the mounts are told at once;
  // within the buffer's title interval it is held back instead, and the reading loop makes it
  // current and tells the mounts when it rides.
  void SetMetadata(std::shared_ptr<METADATA> new_metadata);

  // Takes the addresses and display fields from the request headers and makes the reader and
  // the packet buffer (none for a refused stream), then starts the buffer on the thread pool.
  // A record set before is stamped on the first packet; without one the stream starts with an
  // empty record, so that it shows no title until it sends one. Once per source, on the
  // reading thread before any reading.
  void ProcessHeaders();

protected:
  // Stop and connected false, identifier drawn from SourceList::GenerateUUID, anonymous user.
  Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Replace `metadata` under pointer_lock (the reading loops).
  void store_metadata(std::shared_ptr<METADATA> new_metadata);
  // Processes the headers and, with a packet buffer made, tells the listeners of the connect and
  // answers it; without one (a refused stream) sets the stop flag, tells them of the disconnect
  // and answers null. Reading thread.
  std::shared_ptr<PacketBuffer> open_stream();
  // The reading loop of a connected stream: cuts packets and publishes each new metadata record
  // until the stream ends, fails or a stop comes. An end or a failure is logged as "<ip> `kind`
  // Disconnected ..." (`kind` "Source" or "Relay"), a failure with its cause: the system error
  // number and text, or the buffer's reason when the stream's own bytes ended it. It sets the
  // stop flag; the listeners are told of the disconnect either way. Reading thread.
  void read_stream(const std::shared_ptr<PacketBuffer>& packets, const char* kind);
  // Stops the packet buffer and joins the thread; derived destructors call it first, so the
  // thread never runs on a partly destroyed object. Idempotent.
  void shutdown();
  // Sets the stop flag and wakes the source registry's worker, which joins stopped sources.
  void mark_stopped();
  // Launches `Process` on `thread`, for the derived Start. The handle is stored before anyone
  // can join: the thread may stop the source at once (a refused relay), and a join that then
  // found no handle would let the registry drop a source whose thread still runs.
  void start_thread();

  std::atomic<bool> stop{false};
  std::atomic<bool> connected{false};
  std::mutex thread_lock;
  std::thread thread;
  std::shared_ptr<Request> request;
  std::string uuid;
  std::string path;
  std::shared_ptr<PacketBuffer> buffer;
  std::shared_ptr<Socket> socket;
  std::shared_ptr<METADATA> metadata;
  spinlock listener_lock;
  std::vector<std::shared_ptr<SourceEvent>> event_listeners;
  std::shared_ptr<MediaReader> reader;
  std::string ip;
  std::string local_ip;
  std::shared_ptr<User> user;
  spinlock info_lock;
  time_t connect_time = 0;
  bool is_public = false;
  Details details;
  spinlock pointer_lock;

private:
  // Calls notify(listener, self) for each of a copy of event_listeners taken under
  // listener_lock, so that a listener may add or remove listeners; `self` is only made when
  // there is a listener. Defined and used in Source.cpp.
  template <typename Notify> void notify_listeners(Notify notify);
};
