#pragma once
// SocketServer: the common body of a listener. One thread of its own opens every address named
// by its configuration nodes, reports when it is ready, and then waits for connections on all
// its listening sockets at once, handing every accepted connection to the `socket_event` hook.
// `Server` (plain) and `EncryptedServer` (TLS) differ only in the four hooks. What serves a
// connection lives in a higher layer: the connection handler, which the top layer sets at start.
//
// Threads: Start, WaitForReady, SignalStop and WaitForStop run on the main thread; the hooks
// run on the listener thread only. `running`, `ready`, the wake-up descriptor and the opening
// problems (handed over by `ready`) are the only state shared between the two; the listening
// descriptors belong to the listener thread.
//
// Ownership: held by std::shared_ptr in ServerManager; a started listener is destroyed only
// after WaitForStop has joined its thread.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ConfigNode;
class Socket;
struct addrinfo;

class SocketServer {
public:
  explicit SocketServer(std::vector<std::shared_ptr<ConfigNode>> nodes);
  virtual ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Starts the listener thread. At most once per listener.
  void Start();
  // Sleeps in 50 ms steps until the listener is ready, or has given up.
  void WaitForReady();
  // Asks the listener to stop and wakes its wait; it stops at the start of its next pass.
  void SignalStop();
  // Asks to stop and joins the thread when it was started.
  void WaitForStop();
  bool IsRunning();
  bool IsReady();
  // Once ready: the lines logged about addresses that could not be read or opened, each with
  // the address and the system's reason where there is one ("" when every address opened).
  std::string OpeningProblems();

  // Splits an address value at its first colon into a host and a port; a bracketed IPv6 host
  // ("[::1]:8000") is also accepted, and a port alone (1 to 65535) gives an empty host: every
  // address. False when the value is none of these: a colon without a host before it, a port
  // that is not digits alone or above 65535, a port alone of 0 or none. After a host's colon,
  // nothing or 0 is port 0, which the system picks. The host is left to the numeric look-up.
  static bool SplitAddress(const std::string& value, std::string& host, unsigned short& port);

  // Takes over an accepted connection on the listener thread. Set before any listener starts;
  // without one an accepted connection is closed at once.
  using ConnectionHandler = void (*)(std::shared_ptr<Socket> connection);
  static void SetConnectionHandler(ConnectionHandler handler);

protected:
  // Passes a connection to the handler. Listener thread.
  static void hand_over(std::shared_ptr<Socket> connection);

  // One listening socket is open, with the system's numeric texts of its local address;
  // `ipv6_alone` when it is every IPv6 address named as such ("[::]:8000"), which takes no IPv4
  // connection.
  virtual void socket_listen(std::string ip, std::string port, bool ipv6_alone) = 0;
  // The event log's line for an open listening socket.
  static std::string listening_line(const std::string& ip, const std::string& port,
                                    bool ipv6_alone);
  // Every address has been tried and `count` (at least 1) sockets listen.
  virtual void initialized(int count) = 0;
  // One accepted, prepared connection; the hook takes over the descriptor.
  virtual void socket_event(int descriptor) = 0;
  // The accept loop ended on a stop request.
  virtual void deinitialized() = 0;
  // Whether a connection may be accepted now (true unless overridden); without room the
  // connections stay in the system's queue, and the loop waits for the room descriptor (-1:
  // none), a stop, or a pause of kRoomRecheckMs, then asks again.
  virtual bool room_to_accept();
  virtual int room_descriptor();

private:
  // Body of the listener thread: open the addresses, report, run the accept loop, close.
  void start_listen();
  // Opens every address of every node into `table`, skipping (and reporting) a value that is no
  // address; false when the system could not look an address up at all (the listener then gives
  // up).
  bool open_listen_sockets(std::vector<int>& table);
  // One listening socket on one address; -1 (logged) when it cannot be had.
  int listen_on(const addrinfo& address, unsigned short port);
  static void close_listen_sockets(std::vector<int>& table);
  // Waits for and accepts connections until a stop request or a failed wait. A connection
  // given a descriptor number of `ceiling` or above is closed at once, as if the process had no
  // descriptor left, so that the top of the limit stays free for the rest of the server.
  void accept_loop(const std::vector<int>& table, int ceiling);
  // The lowest descriptor number an accepted connection may not keep, from the process's
  // descriptor limit.
  static int accept_ceiling();
  // Logs a failed accept and pauses when the process is out of descriptors (a stop ends the
  // pause).
  void accept_failed(int error);
  // Non-blocking mode and the send and receive time-outs of an accepted connection.
  static void prepare_connection(int client);
  // Waits, without accepting, for the room descriptor, a stop or the pause.
  void wait_for_room();
  // Ends the listener thread's current wait.
  void wake();
  // Logs `line` and keeps it for OpeningProblems. Listener thread, before ready.
  void opening_problem(const std::string& line);

  std::vector<std::shared_ptr<ConfigNode>> listen_nodes;
  // An eventfd the listener thread waits on beside its sockets; written by a stop request.
  int wake_fd = -1;
  std::thread listen_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};
  // Written by the listener thread until it sets `ready`; read after.
  std::string opening_problems;
};
