#pragma once
// PushSource: the source made from an encoder's connection (ICY source login, or an accepted
// HTTP SOURCE or PUT request). Its own thread reads the encoder's stream into the packet buffer
// until the encoder disconnects, the connection fails or the source is told to stop.
//
// Always made with std::make_shared from the request. The constructor starts the reading thread,
// so the creator's order matters: make it; for SOURCE and PUT, SetPath with the decoded request
// path; SourceList::Add; Mount::AddSource. Event listeners therefore exist only once the source
// is owned. The thread holds a plain pointer: the source registry keeps the source alive until it
// has joined the thread.

#include <memory>

#include "stream/Source.h"

class Request;

class PushSource : public inheritable_enable_shared_from_this<PushSource>, public Source {
public:
  // Takes the request's socket and the request, resolves the account from the request's
  // credentials (a non-empty password that the account accepts, else the anonymous user), then
  // starts the reading thread.
  explicit PushSource(std::shared_ptr<Request> source_request);
  ~PushSource() override;

  // Launches the reading thread; called once, by the constructor.
  void Start() override;
  // The reading loop (see PushSource.cpp).
  void Process() override;
};
