#pragma once
// IcecastYP: keeps one mount listed in one Icecast-style directory server. HTTP/1.0 POST
// requests of a form body ("action=add", "action=touch", "action=remove") to the configured
// address; the directory answers in the headers YPResponse, YPMessage, SID and TouchFreq.
//
// Ownership and threads as YellowPage. Credentials in the address are sent as Basic
// credentials and never logged: log lines name the directory by its host only.

#include <memory>
#include <string>

#include "directory/YellowPage.h"

class IcecastYP : public YellowPage {
public:
  IcecastYP(std::shared_ptr<Mount> mount, std::string address);

  void SignalStop() override;
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  void Process() override;

  // The body of an add request for the mount: its figures, the listen address from the key
  // Hostname and the server's public port (ServerManager::PublicPort), and the items of its audio
  // information, each key and value URL-encoded.
  static std::string AddBody(Mount& mount);

private:
  // The base's pass calls the three requests.
  friend class YellowPage;

  void Add();
  void Touch();
  void Remove();

  // Starts the POST of `body` to the directory address.
  void begin(Step which, const std::string& body);
  // Makes the request's call or takes its end; true once its answer header has come. A time-out
  // or failure is handled here (last touch, counts, log line) and answers false.
  bool answer_complete();
  // The text of a refused or missing answer for a complete one: the status "Error: " + reason
  // and its line for a status other than 200; else YPResponse "1", "0" or anything else.
  enum class Answer { ACCEPTED, REFUSED, MISSING, HTTP_ERROR };
  Answer read_answer();
  std::string prefix() const { return log_prefix(address_url.Host()); }

  const std::string user_agent;
};
