#pragma once
// Watches connections for readiness, so that nothing waiting for one tests it again and again.
// One thread waits on epoll sets of the watched descriptors. For a descriptor it keeps either a
// mark that it became readable (bytes, the end of the stream, an error), which a look takes, so
// a streaming listener, which sends nothing after its request, needs no peek on every pass; or
// a read wake-up, called each time it becomes readable. Beside either it may hold a write
// wake-up, called once when the descriptor has room to send again.
//
// A process-wide service of static members. `Start` and `Stop` run once each, on the main
// thread (process start and stop); the looks run on any thread. A descriptor that is not
// watched, or any descriptor while the watch does not run, always answers "maybe readable".
// A descriptor leaves the set when it is closed, and its connection sets its mark back just
// before (Closing), so the number's next connection starts unwatched; an event that comes for a
// number already given to another connection only costs that connection one needless look.
//
// A descriptor may instead have a wake-up: a call made on the watch's thread whenever it
// becomes readable, for a connection that waits for its peer (a request still to arrive, a long
// poll that waits for nothing but its peer's end). A wake-up belongs to an owner, so that one
// forgotten after its descriptor was closed never ends the wake-up of the number's next holder.
//
// A connection that waits for room to send (a listener that stopped reading, an answer's rest)
// may have a write wake-up beside it: called once, when the descriptor takes bytes again or the
// peer ends, and then done, so a connection that sends freely is told nothing.

#include <functional>

class ConnectionWatch {
public:
  // Sizes the marks to the descriptor limit and starts the thread; nothing when it cannot.
  static void Start();
  // Ends the thread; every look answers "maybe readable" from then on.
  static void Stop();
  // Watches a connected descriptor from now on, marked readable; false when it is not watched.
  static bool Watch(int fd);
  // Whether the descriptor may have become readable since the last look; takes the mark.
  static bool TakeReadable(int fd);
  // Puts the mark back: the look found bytes it leaves unread, and no new event will tell.
  static void MarkReadable(int fd);
  // The descriptor is about to be closed (Socket::Close, on the owner's thread): its number
  // is no longer watched, so its next connection is looked at as any unwatched one, and leaves
  // the set when a wake-up of its own ends.
  static void Closing(int fd);

  // Calls `wake` on the watch's thread each time the descriptor becomes readable (bytes, the
  // end of the stream, an error; at once when it already is) until the owner's Forget; false,
  // with nothing registered, when the watch does not run. An owner has one wake-up at a time,
  // and a later registration of the number by another owner replaces this one. `wake` must
  // not block; a call already under way may end after Forget returns.
  static bool WakeWhenReadable(int fd, const void* owner, std::function<void()> wake);
  // Calls the descriptor's read wake-up again when it is readable now, though nothing new came:
  // bytes its owner left unread (a hello or answer told to wait for a worker) raised their event
  // long ago. Any thread; nothing when the descriptor has no wake-up (a registration looks at
  // once).
  static void LookAgain(int fd);
  // Ends the owner's wake-up, also after its descriptor was closed; one registered since for
  // the same number by another owner stays. `still_open` says the owner's descriptor is open:
  // a closed one left the set when it was closed, and its number may be another's by now.
  static void Forget(const void* owner, bool still_open = true);

  // Calls `wake` once on the watch's thread when the descriptor has room to send, or its peer
  // ended or failed (at once when it already has); the wake-up is then done. Apart from the
  // owner's read wake-up: an owner has one of each, and a later registration of the number by
  // another owner replaces this one. false, with nothing registered, when the watch does not
  // run. `wake` must not block; a call already under way may end after ForgetWritable returns.
  static bool WakeWhenWritable(int fd, const void* owner, std::function<void()> wake);
  // Ends the owner's write wake-up if it has not been called, also after its descriptor was
  // closed; one registered since for the same number by another owner stays.
  static void ForgetWritable(const void* owner);

private:
  static void Run();
  // Calls the write wake-ups whose descriptors are ready; on the watch's thread.
  static void RunWritable();
};
