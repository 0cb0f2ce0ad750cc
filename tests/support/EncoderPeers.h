#pragma once
// Test peers for the input side of a stream: loopback connections whose server end is a real
// Socket, requests parsed by the real Request from what a client sent, an acceptor that hands
// an encoder's connection over to a PushSource the way a receiver does, and recorders of a
// source's events and packets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packet/PacketBuffer.h"
#include "stream/Source.h"

class MediaReader;
class PushSource;
class Request;
class Socket;

namespace testsupport {

// A loopback TCP connection: the accepted end wrapped in a non-blocking Socket as the listener
// makes it, and the raw client end.
class LoopbackPair {
public:
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Sends everything on the client end (blocking).
  void Send(const std::string& bytes);
  // Closes the client end (the server end then reads the end of the stream).
  void CloseClient();

  std::shared_ptr<Socket> server;
  int client = -1;
};

// A client connection to a loopback port, for encoders written in a test.
class RawEncoder {
public:
  explicit RawEncoder(int port);
  ~RawEncoder();
  RawEncoder(const RawEncoder&) = delete;
  RawEncoder& operator=(const RawEncoder&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything (blocking); false when the peer went away.
  bool Send(const std::string& bytes);
  // Ends the sending direction: the server reads the end of the stream.
  void ShutdownWrite();
  // Closes with a reset (no orderly end): the server's next read fails with ECONNRESET.
  void Abort();

private:
  int fd_ = -1;
};

// Sends `header` (a whole request header, blank line included) on the pair's client end and
// parses it with the server end's Request. Empty when the request is not complete in 3 s.
std::shared_ptr<Request> ParseRequest(LoopbackPair& pair, const std::string& header);

// Records what a source reports; safe to read from the test thread while the source runs.
class SourceEventLog : public SourceEvent {
public:
  // Tests derive listeners of their own from it.
  virtual ~SourceEventLog() = default;
  void SourceConnect(std::shared_ptr<Source> source) override;
  void SourceDisconnect(std::shared_ptr<Source> source) override;
  void SourceMetadataChanged(std::shared_ptr<Source> source,
                             std::shared_ptr<METADATA> metadata) override;

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> metadata_changes{0};
  // The songs of the metadata events, in order.
  std::vector<std::string> Songs();

private:
  std::mutex lock_;
  std::vector<std::string> songs_;
};

// Collects the packets a packet buffer hands on.
class PacketCollector final : public PacketBufferListener {
public:
  void OnNewPacket(std::shared_ptr<Buffer>& packet) override;
  std::vector<std::shared_ptr<Buffer>> Packets();
  std::size_t Count();

private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Buffer>> packets_;
};

// Takes encoder connections on 127.0.0.1 (a port the system picks) and reads each request with
// the real parsing. A request without credentials is answered 401 with a Basic challenge and
// closed (encoders probe that way); the first one with credentials is answered as a receiver
// hands an HTTP source over (100 Continue to a PUT that announces its body framing, else 200),
// and becomes a PushSource with the request path, `events` attached (when given), registered
// with SourceList.
class SourceAcceptor {
public:
  explicit SourceAcceptor(std::shared_ptr<SourceEventLog> events = nullptr);
  ~SourceAcceptor();
  SourceAcceptor(const SourceAcceptor&) = delete;
  SourceAcceptor& operator=(const SourceAcceptor&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The source made for the first encoder; empty when none came in time.
  std::shared_ptr<PushSource> WaitForSource(std::chrono::milliseconds timeout);

private:
  void Run();

  std::shared_ptr<SourceEventLog> events_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable ready_;
  std::shared_ptr<PushSource> source_;
  std::thread thread_;
};

// The concatenated bytes of packets.
std::vector<char> Concatenate(const std::vector<std::shared_ptr<Buffer>>& packets);

// One Read of at most `count` bytes, stored at an offset into the buffer: the bytes it stored,
// or its failing result as the text "<r>".
std::string ReadOnce(MediaReader& reader, std::size_t count);
// Reads until `count` bytes are in; a failing result ends the text as "<r>".
std::string ReadAll(MediaReader& reader, std::size_t count);

} // namespace testsupport
