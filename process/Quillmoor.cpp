#include "process/Quillmoor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MimeTypes.h"
#include "core/OSTools.h"
#include "core/Service.h"
#include "core/ThreadPool.h"
#include "outgoing/API.h"
#include "process/Hooks.h"
#include "process/PidFile.h"
#include "server/ConnectionWatch.h"
#include "server/ServerManager.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/NameLookupThread.h"

namespace {

constexpr const char* kAdminName = "admin";
constexpr std::size_t kFirstRunPasswordLength = 8;
constexpr int kAllMounts = -1;

// Whether Start got to its end; a start that did not writes no file at the stop. Main thread.
bool started = false;

// The event log's file and the access log's, from the settings.
void start_log() {
  const std::string w3c_file = Config::Text("W3CLogFile");
  const std::string log_file = Config::Text("LogFile");
  Log::SetFile(log_file, w3c_file);
}

void tell(const std::string& text) {
  LogWrite(Log::Level::NORMAL) << text << std::endl;
  Service::Notice(text + "\n");
}

// The account a first run makes, once the server listens: written to the user file before its
// password is told, so that whatever ends this run the password lets the operator in. A user
// file that holds accounts (a mistyped configuration path beside a server's files) keeps them,
// and no account is made.
void first_run_account(const std::string& user_file) {
  const std::string listen = Config::Text("Listen");
  if (!UserList::GetUserList(kAllMounts).empty()) {
    // In place of the three lines below, and where they go: a script reads the address there.
    const std::string kept =
        "No configuration file was found for this instance of Quillmoor. The accounts of " +
        user_file + " are kept and no new account was made: log in at http://" + listen +
        "/admin with one of them.";
    LogWrite(Log::Level::NORMAL) << kept << std::endl;
    Service::Say(kept + "\n");
    return;
  }
  const std::string password = GenerateUuid().substr(0, kFirstRunPasswordLength);
  auto admin = UserList::Add(kAdminName, password);
  if (admin == UserList::GetAnonymousUser()) {
    tell("Unable to create initial user account.  This condition means that you will not be able "
         "to log into the server.  Please create a quillmoor.conf file to continue.");
    return;
  }
  admin->SetGroup(User::UserGroup::ADMINISTRATOR);
  admin->AddProperty(kAllMounts, "*", User::RequestProperty::ALL);
  UserList::Serialize();

  // The password goes to the operator only; the log says where it is kept.
  LogWrite(Log::Level::NORMAL) << "No configuration file was loaded: the account " << kAdminName
                               << " of the group Administrator was made for the panel at http://"
                               << listen << "/admin; its password was told on the console that "
                               << "started the server and is kept in " << user_file << std::endl;
  Service::Say("No configuration file was found for this instance of Quillmoor.  If this is "
               "your\nfirst time running Quillmoor please configure Quillmoor by going to:\n"
               "http://" +
               std::string(kAdminName) + ":" + password + "@" + listen + "/admin\n");
}

// A path as a shell command line takes it whole.
std::string shell_word(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' ||
           c == '-';
  });
  if (plain) {
    return path;
  }
  std::string quoted = "'";
  for (char c : path) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A first run listens on 127.0.0.1:8000 only: when it cannot, the operator learns how to start
// on another port. The password goes into the file as typed (a quoted here-document expands
// nothing), readable by its owner only.
std::string another_port_recipe() {
  std::error_code failed;
  const std::string file =
      std::filesystem::absolute(Config::GetConfigFile(), failed).lexically_normal().string();
  // Not indented: a here-document's lines are copied as they stand.
  return "A first run always listens on 127.0.0.1:8000. To start on another port, write the "
         "configuration file first, with the address and an account of the group Administrator, "
         "and start again; these five lines do it (type your password in place of <password>: "
         "the file holds it, so it is made readable by you alone):\n"
         "(umask 077; cat > " +
         shell_word(file) +
         ") <<'EOF'\n"
         "Listen=127.0.0.1:8080\n"
         "AdminUser=admin\n"
         "AdminPass=<password>\n"
         "EOF\n";
}

// Whether a folder (as stat gives it) lets users other than root write it.
bool open_to_others(const struct stat& folder) {
  const bool owner = folder.st_uid != 0 && (folder.st_mode & S_IWUSR) != 0;
  const bool group = folder.st_gid != 0 && (folder.st_mode & S_IWGRP) != 0;
  return owner || group || (folder.st_mode & S_IWOTH) != 0;
}

// Whoever else may write a folder may put links and files where the server's files go: the logs
// and the pid file refuse links, and the settings and accounts are never written through one,
// but they are read from there too. Told for the working folder and for the folders of the
// configuration file and the user file, each folder once.
void tell_folder_open_to_others() {
  struct stat working {};
  if (::geteuid() != 0 || ::stat(".", &working) != 0) {
    return;
  }
  if (open_to_others(working)) {
    std::error_code failed;
    const std::string where = std::filesystem::current_path(failed).string();
    tell("WARNING: The server runs as root in the folder " + where +
         ", which other users can write: they can put links and files where its settings, "
         "accounts, logs and pid file are. Run it as another user, or in a folder only root can "
         "write.");
  }
  std::vector<std::pair<dev_t, ino_t>> told = {{working.st_dev, working.st_ino}};
  const std::pair<const char*, std::string> files[] = {
      {"configuration file", Config::GetConfigFile()}, {"user file", Config::Text("UserFile")}};
  for (const auto& [what, file] : files) {
    std::string folder = std::filesystem::path(file).parent_path().string();
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) != 0) {
      continue;
    }
    const std::pair<dev_t, ino_t> id(info.st_dev, info.st_ino);
    if (std::find(told.begin(), told.end(), id) != told.end() || !open_to_others(info)) {
      continue;
    }
    told.push_back(id);
    tell("WARNING: The server runs as root with its " + std::string(what) + " " + file +
         " in the folder " + folder +
         ", which other users can write: they can put links and files where it is. Run it as "
         "another user, or keep the file in a folder only root can write.");
  }
}

// Nobody could manage a server without an administrator, and nothing else would say how to
// make one.
void tell_without_administrator() {
  for (const auto& [name, user] : UserList::GetUserList(kAllMounts)) {
    if (user->GetGroup() == User::UserGroup::ADMINISTRATOR) {
      return;
    }
  }
  tell("WARNING: No account of the group Administrator exists, so nobody can manage this server "
       "in the panel. To make one, stop the server, add the lines AdminUser=<name> and "
       "AdminPass=<password> to " +
       Config::GetConfigFile() + " (with a name that no account has) and start it again.");
}

// Descriptors the server holds beside its listeners' and its mounts': standard input and output,
// the listening sockets, the event loops and their wake-ups, the pid file and logs (about 20 in
// all), the accept loop's reserve of 16, and panel and status requests.
constexpr std::uint64_t kServerDescriptors = 64;
// A mount's source (an encoder or a relay) and a call out (a stream directory, a notification).
constexpr std::uint64_t kDescriptorsPerMount = 2;

// The event log gets the descriptor limit in use and the listeners it holds; when the mounts
// admit more listeners than that (every mount sets UserMax), the console says so too, with
// what to do. After the mounts are made.
void tell_descriptor_limit(const DescriptorLimit& limit) {
  const auto mounts = MountList::GetAllMounts(false);
  std::uint64_t most_listeners = 0;
  bool bounded = true;
  for (const auto& mount : mounts) {
    const std::int64_t most = mount->MaxReceivers();
    bounded = bounded && most >= 0;
    most_listeners += static_cast<std::uint64_t>(std::max<std::int64_t>(most, 0));
  }
  const std::uint64_t own = kServerDescriptors + kDescriptorsPerMount * mounts.size();
  if (limit.soft == kNoDescriptorLimit) {
    LogWrite(Log::Level::NORMAL) << "Descriptor limit: none" << std::endl;
    return;
  }
  const std::uint64_t room = limit.soft > own ? limit.soft - own : 0;
  std::string how;
  if (limit.error != 0) {
    how = "; raising it to the system's hard limit of " + std::to_string(limit.hard) +
          " failed: " + socket_strerror(limit.error);
  } else if (limit.found != limit.soft) {
    how = ", raised from " + std::to_string(limit.found) + " to the system's hard limit";
  } else if (limit.soft == limit.hard) {
    how = ", the system's hard limit";
  }
  LogWrite(Log::Level::NORMAL) << "Descriptor limit: " << limit.soft << " open files" << how
                               << "; room for about " << room << " listeners" << std::endl;
  const std::uint64_t needed = own + most_listeners;
  if (!bounded || most_listeners == 0 || needed <= limit.soft) {
    return;
  }
  const std::string at_least = std::to_string(needed);
  tell("WARNING: The system lets this server open " + std::to_string(limit.soft) +
       " descriptors, but its mounts admit up to " + std::to_string(most_listeners) +
       " listeners, which with the server's own need about " + at_least +
       ": listeners past about " + std::to_string(room) +
       " will be refused. Raise the limit to at least " + at_least +
       " and start the server again: `ulimit -n " + at_least +
       "` (as root) in the shell that starts it, or `LimitNOFILE=" + at_least +
       "` in its systemd unit.");
}

} // namespace

bool Quillmoor::Start(std::string path) {
  // First: the connection watch, the listeners and the TLS and notification bounds size
  // themselves on the limit in use.
  const DescriptorLimit descriptors = RaiseDescriptorLimit();
  Hooks::Install();
  API::Init();
  Log::Init(Config::Text("LogFile"));
  const bool loaded = Config::Init(path);
  tell_folder_open_to_others();
  // Before any file is touched: a second start in a running server's folder ends here.
  std::string refusal;
  if (!PidFile::Lock(refusal)) {
    Service::Notice(refusal);
    return false;
  }
  // A start that fails is in the event log, unless it is a first run: that leaves the folder as
  // it found it, so that the next start is a first run again.
  if (loaded) {
    start_log();
  }

  MimeTypes::Init();
  ServerManager::Init();
  ConnectionWatch::Start();
  std::string failure;
  if (!ServerManager::Start(failure)) {
    Service::Notice(loaded ? failure : failure + another_port_recipe());
    return false;
  }
  if (!loaded) {
    Config::Get("ScreenLog", true)->SetValue(false);
    Config::Get("RealtimeLog", true)->SetValue(false);
    start_log();
  }
  PidFile::Write();

  const std::string user_file = Config::Text("UserFile");
  UserList::Init(user_file);
  MountList::Init();
  UserList::Unserialize();
  if (!loaded) {
    first_run_account(user_file);
  }
  tell_without_administrator();
  tell_descriptor_limit(descriptors);
  // Only now are connections served: one that came early would be refused an account or a
  // mount that was still being loaded.
  ThreadPool::Start();
  NameLookupThread::Init();
  started = true;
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
  ConnectionWatch::Stop();
  UserList::Serialize();
  API::WaitForStop();
  NameLookupThread::WaitForStop();
  // A change still waiting for the autosave is written while the log can still report on it.
  Config::Stop(started);
  Log::Stop();
  // Last: until here a second start must keep out of these files.
  PidFile::Release();
}
