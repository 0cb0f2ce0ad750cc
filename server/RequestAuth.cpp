#include "server/Request.h"

#include <mutex>

#include "core/OSTools.h"

void Request::parse_authorization() {}

void Request::parse_cookies() {
  std::lock_guard<spinlock> guard(map_lock);
  cookies.clear();
}

void Request::bind_session() {}

std::string Request::GetSessionUUID() {
  std::lock_guard<spinlock> guard(session_lock);
  return session_id;
}

std::string Request::GetSessionVar(std::string /*name*/, std::string fallback) {
  return fallback;
}

void Request::SetSessionVar(std::string /*name*/, std::string /*value*/) {}

std::string Request::DigestNonce() {
  std::string id = GenerateUuid();
  return Base64Encode(id.data(), id.size());
}
