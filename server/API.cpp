#include "server/API.h"

#include <cstdarg>
#include <cstdio>

#include "core/OSTools.h"
#include "core/ThreadPool.h"
#include "core/url.h"
#include "server/Request.h"

namespace {

// The form body is written into a buffer of this size, so at most 255 bytes are sent.
constexpr std::size_t kBodyBuffer = 256;
constexpr float kNotifyVersion = 1.0f;

std::shared_ptr<Request> unanswered(const std::string& target, const std::string& body) {
  return std::make_shared<Request>(target, Request::RequestMethod::POST, body, "",
                                   Request::RequestProtocol::HTTP, kNotifyVersion);
}

} // namespace

void API::Init() {}

void API::SignalStop() {}

void API::WaitForStop() {}

std::shared_ptr<Request> API::CallURL(std::string address, std::string user, std::string password,
                                      const char* format, ...) {
  // The call waits for its peer: what is queued behind this run goes to another worker.
  ThreadPool::ShareQueued();
  const url parsed(address);
  const std::string call_user = parsed.User().empty() ? user : parsed.User();
  const std::string call_pass = parsed.Pass().empty() ? password : parsed.Pass();

  // The target is rebuilt from the parsed parts without credentials: they travel separately,
  // so no character of a password can change where the call goes.
  const std::string scheme = parsed.Protocol() == "https" ? "https" : "http";
  // The stored path is decoded; encoded this way it parses back to the very same path, so it is
  // decoded once in all.
  const std::string target = scheme + "://" + parsed.Host() + ":" + std::to_string(parsed.Port()) +
                             UrlEncode(parsed.Path(), true);

  char buffer[kBodyBuffer] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
  }
  const std::string body(buffer);

  auto request = unanswered(target, body);
  request->SetCredientials(call_user, call_pass);
  if (request->CompleteRequest()) {
    return request;
  }
  return unanswered(target, body);
}
