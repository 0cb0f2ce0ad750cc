#include "process/Hooks.h"

#include <memory>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "server/ServerManager.h"
#include "server/Socket.h"
#include "server/SocketServer.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/SourceList.h"

namespace {

void ServeConnection(std::shared_ptr<Socket> connection) {
  ReceiverList::Add(std::make_shared<Receiver>(std::move(connection)));
}

std::vector<int> MountIds() {
  std::vector<int> ids;
  for (const auto& mount : MountList::GetAllMounts(false)) {
    if (mount) {
      ids.push_back(mount->GetID());
    }
  }
  return ids;
}

bool MountExists(int id) { return MountList::GetMount(id) != nullptr; }

bool StatusFigures(bool with_rates, Log::StatusFigures& figures) {
  if (!MountList::Ready()) {
    return false;
  }
  figures.sources = SourceList::Count();
  figures.receivers = MountList::TotalReceivers();
  figures.unique_receivers = MountList::TotalUniqueReceivers();
  if (with_rates) {
    figures.source_bitrate = MountList::TotalSourceBitrate();
    figures.receiver_bitrate = MountList::TotalReceiverBitrate();
  }
  return true;
}

void SourceGroupRemoved(int number) {
  if (auto mount = MountList::GetMount(number)) {
    MountList::Remove(mount);
  }
}

} // namespace

void Hooks::Install() {
  SocketServer::SetConnectionHandler(&ServeConnection);
  UserList::SetMountLookup(&MountIds, &MountExists);
  Log::SetStatusSource(&StatusFigures);
  Config::SetReloadHooks(&SourceGroupRemoved, &ServerManager::ReloadCertificates);
}
