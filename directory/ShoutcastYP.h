#pragma once
// ShoutcastYP: keeps one mount listed in the SHOUTcast directory service. HTTP/1.0 GET requests
// to fixed URLs on the directory host ("addsrv", "tchsrv", "remsrv") with every parameter in
// the query; the answer body holds lines of key, ":" and value.
//
// Ownership and threads as YellowPage. The members added here belong to the entry's passes
// (lock held). The directory host is process-wide: Publication::AddAddress recognises it, the
// requests go to it and the log lines name it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "directory/YellowPage.h"

class ShoutcastYP : public YellowPage {
public:
  // The directory service's host name.
  static constexpr const char* kDirectoryHost = "yp.shoutcast.com";

  // Tests point the client at a directory of their own: `host` and, when not 0, `port` replace
  // the service's host (its default port), for the requests, the log lines and the recognition
  // of addresses (which then also compares the port). An empty host restores the service.
  static void SetDirectory(const std::string& host, std::uint16_t port);
  // The host that requests go to and log lines name.
  static std::string DirectoryHost();
  // Whether an address names the directory service (its scheme and path play no part).
  static bool IsDirectoryAddress(const std::string& address);

  ShoutcastYP(std::shared_ptr<Mount> mount, std::string address);

  void SignalStop() override;
  ThreadPool::Priority Poll(long long elapsed_ms) override;
  void Process() override;

  // Answer lines of key, ":" and value, both trimmed; a later key replaces an earlier one.
  static std::map<std::string, std::string> parse_shoutcast_resp(std::string body);

  // The largest answer body read; the rest is left unread.
  static constexpr std::size_t kMaxBody = 64 * 1024;

private:
  // The base's pass calls the three requests.
  friend class YellowPage;

  void Add();
  void Touch();
  void Remove();

  // False (after logging, moving the last touch and dropping any request) when the mount's
  // content type or UserMax rules it out of the directory.
  bool suitable(const std::shared_ptr<Mount>& bound);
  // Whether an add or touch goes on: the mount (into `bound`) is suitable, and a request is in
  // flight or can be started with it.
  bool may_proceed(std::shared_ptr<Mount>& bound);
  // Starts a request to the directory host.
  void begin(Step which, const std::string& path_and_query);
  // Makes the request's call or takes its end; true once its answer has come with its body (as
  // far as it came by the call's end, at most kMaxBody). A time-out or failure is handled here
  // and answers false.
  bool answer_complete();
  // Failure or time-out of the request in flight.
  void fail(Progress how);
  // A complete answer: for a status other than 200 the "Error: " status and line, answering
  // false; else the parsed body into `fields`.
  bool answered_ok(std::map<std::string, std::string>& fields);
  // The status and line of an answer other than "ack": true for a refusal ("nak" with its
  // error), false for a missing "icy-response".
  bool report_unaccepted(const std::string& response,
                         const std::map<std::string, std::string>& fields);
  std::string prefix() const { return log_prefix(DirectoryHost()); }

  std::uint64_t last_tune_ins = 0;
  std::uint64_t last_ex_tune_ins = 0;
  // The listening port reported, fixed at the first pass: the mount's Port, else the server's
  // public port.
  std::string port;
};
