#include "process/Quillmoor.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MimeTypes.h"
#include "core/OSTools.h"
#include "core/Service.h"
#include "core/ThreadPool.h"
#include "process/Hooks.h"
#include "server/API.h"
#include "server/ReadWatch.h"
#include "server/ServerManager.h"
#include "server/UserManagement.h"
#include "stream/MountList.h"
#include "stream/NameLookupThread.h"

namespace {

constexpr const char* kDefaultLogFile = "quillmoor.log";
constexpr const char* kDefaultW3CLogFile = "quillmoor-w3c.log";
constexpr const char* kDefaultUserFile = "quillmoor-users.xml";
constexpr const char* kAdminName = "admin";
constexpr std::size_t kFirstRunPasswordLength = 8;
constexpr int kAllMounts = -1;

// A first run writes a new user file. A mistyped configuration path must not wipe the
// accounts, so an existing file is moved aside first.
void set_aside_user_file(const std::string& user_file) {
  std::FILE* existing = std::fopen(user_file.c_str(), "rb");
  if (existing == nullptr) {
    return;
  }
  std::fclose(existing);
  const std::string backup = BackupName(user_file, time(nullptr));
  if (std::rename(user_file.c_str(), backup.c_str()) == 0) {
    LogWrite(Log::Level::NORMAL) << "WARNING: No configuration file was loaded; the existing user "
                                 << "file " << user_file << " was moved to " << backup
                                 << " and a new one is written." << std::endl;
  } else {
    LogWrite(Log::Level::NORMAL) << "WARNING: No configuration file was loaded and the existing "
                                 << "user file " << user_file << " could not be moved aside; "
                                 << "it is replaced." << std::endl;
  }
}

// The account a first run makes: written to the user file at once, before its password is
// printed, so that whatever ends this run the printed password lets the operator in.
void first_run_account(const std::string& user_file) {
  Config::Get("ScreenLog", true)->SetValue(false);
  Config::Get("RealtimeLog", true)->SetValue(false);

  set_aside_user_file(user_file);
  UserList::Init(user_file);
  const std::string password = GenerateUuid().substr(0, kFirstRunPasswordLength);
  auto admin = UserList::Add(kAdminName, password);
  if (admin == UserList::Get("", "")) {
    std::cerr << "Unable to create initial user account.  This condition means that you will "
                 "not be able to log into the server.  Please create a quillmoor.conf file to "
                 "continue."
              << std::flush;
    return;
  }
  admin->SetGroup(User::UserGroup::ADMINISTRATOR);
  admin->AddProperty(kAllMounts, "*", User::RequestProperty::ALL);
  UserList::Serialize();

  const std::string listen = Config::Get("Listen", false)->GetValue(ServerManager::kDefaultListen);
  std::cout << "No configuration file was found for this instance of Quillmoor.  If this is your"
            << std::endl;
  std::cout << "first time running Quillmoor please configure Quillmoor by going to:" << std::endl;
  std::cout << "http://admin:" << password << "@" << listen << "/admin" << std::endl;
}

// Nobody could manage a server without an administrator, and nothing else would say how to
// make one.
void tell_without_administrator() {
  for (const auto& [name, user] : UserList::GetUserList(kAllMounts)) {
    if (user->GetGroup() == User::UserGroup::ADMINISTRATOR) {
      return;
    }
  }
  const std::string text = "WARNING: No account of the group Administrator exists, so nobody can "
                           "manage this server in the panel. To make one, stop the server, add "
                           "the lines AdminUser=<name> and AdminPass=<password> to " +
                           Config::GetConfigFile() +
                           " (with a name that no account has) and start it again.";
  LogWrite(Log::Level::NORMAL) << text << std::endl;
  Service::Notice(text + "\n");
}

} // namespace

bool Quillmoor::Start(std::string path) {
  Hooks::Install();
  API::Init();
  Log::Init(kDefaultLogFile);
  const bool loaded = Config::Init(path);
  const std::string user_file = Config::Get("UserFile", false)->GetValue(kDefaultUserFile);
  if (!loaded) {
    first_run_account(user_file);
  }

  const std::string w3c_file = Config::Get("W3CLogFile", false)->GetValue(kDefaultW3CLogFile);
  const std::string log_file = Config::Get("LogFile", false)->GetValue(kDefaultLogFile);
  Log::SetFile(log_file, w3c_file);

  MimeTypes::Init();
  ServerManager::Init();
  ReadWatch::Start();
  std::string failure;
  if (!ServerManager::Start(failure)) {
    // Most likely another server runs here: its pid file and user file stay as they are.
    Service::Notice(failure);
    return false;
  }
  Log::WritePidFile();

  if (loaded) {
    UserList::Init(user_file);
  }
  MountList::Init();
  if (loaded) {
    UserList::Unserialize();
  }
  tell_without_administrator();
  // Only now are connections served: one that came early would be refused an account or a
  // mount that was still being loaded.
  ThreadPool::Start();
  NameLookupThread::Init();
  return true;
}

void Quillmoor::Stop() {
  // First: the listeners' passes and the mounts' releases below must not wait on a notified
  // address that does not answer.
  API::SignalStop();
  NameLookupThread::SignalStop();
  ServerManager::SignalStop();
  ServerManager::WaitForStop();
  MountList::SignalStop();
  MountList::WaitForStop();
  ThreadPool::SignalStop();
  ThreadPool::WaitForStop();
  // After the passes, which look at it.
  ReadWatch::Stop();
  UserList::Serialize();
  API::WaitForStop();
  NameLookupThread::WaitForStop();
  // A change still waiting for the autosave is written while the log can still report on it.
  Config::Stop();
  Log::Stop();
}
