#include "server/ServerManager.h"

void ServerManager::ReloadCertificates() {}

std::shared_ptr<SSLContext> ServerManager::GetDefaultSSL() { return nullptr; }

std::shared_ptr<SSLContext> ServerManager::GetClientSSL() { return nullptr; }

std::shared_ptr<SSLContext> ServerManager::GetSSLForDomain(const std::string&) { return nullptr; }

std::shared_ptr<SSLContext> ServerManager::GetSSLContextPtr(SSL_CTX*) { return nullptr; }
