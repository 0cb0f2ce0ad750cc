/*
 * Connects the lower layers' function pointers to the registries and the web panel through small
 * adapters. Control comes in from a lower layer through an installed pointer or table entry, and
 * the adapter passes it to a mount, receiver, publication or panel call. The adapters keep no
 * state between calls: each mount lookup asks the registry again, so an answer holds only for the
 * moment it was given.
 */
#include "process/Hooks.h"

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "directory/Publication.h"
#include "server/ServerManager.h"
#include "server/Socket.h"
#include "server/SocketServer.h"
#include "server/UserManagement.h"
#include "stream/Mount.h"
#include "stream/MountList.h"
#include "stream/Receiver.h"
#include "stream/ReceiverList.h"
#include "stream/SourceList.h"
#include "webpanel/WebPanel.h"

namespace {

// The connection is taken by value and moved on, so the adapter keeps no reference to the socket
// once the receiver has it.
void ServeConnection(std::shared_ptr<Socket> connection) {
  ReceiverList::Add(std::make_shared<Receiver>(std::move(connection)));
}

std::vector<int> MountIds() {
  std::vector<int> ids;
  for (const auto& mount : MountList::GetAllMounts(false)) {
    // Empty entries are skipped, so the result can be shorter than the list walked.
    if (mount) {
      ids.push_back(mount->GetID());
    }
  }
  return ids;
}

bool MountExists(int id) { return MountList::GetMount(id) != nullptr; }

std::string MountPath(int id) {
  // One lookup serves both the test and the read, and the local pointer holds the mount while its
  // address is read. An unknown number gives an empty string.
  std::shared_ptr<Mount> mount = MountList::GetMount(id);
  return mount ? mount->Address() : std::string();
}

bool StatusFigures(bool with_rates, Log::StatusFigures& figures) {
  // Until the mount list is ready the answer is false and `figures` stays as the caller passed it.
  if (!MountList::Ready()) {
    return false;
  }
  figures.sources = SourceList::Count();
  figures.receivers = MountList::TotalReceivers();
  figures.unique_receivers = MountList::TotalUniqueReceivers();
  // Without rates the two bitrate fields are not written, so they keep the caller's values.
  if (with_rates) {
    figures.source_bitrate = MountList::TotalSourceBitrate();
    figures.receiver_bitrate = MountList::TotalReceiverBitrate();
  }
  return true;
}

// A group gone from the file by a hand edit: its mount's accounts keep their rights for when
// the mount comes back. A group renumbered by hand is not gone: the loader found it by its path.
bool SourceGroupRemoved(const std::shared_ptr<ConfigNode>& group) {
  auto mount = MountList::GetMount(group);
  if (mount) {
    MountList::Remove(mount, true);
  }
  // True means a mount was found for the group; with none, nothing is removed and the answer is
  // false.
  return mount != nullptr;
}

bool MountNumberHeld(int number) { return MountList::GetMount(number) != nullptr; }

// A mount's directory listing.
const Mount::ListingHooks kListing = {
    [](const std::string& mount_path) { return std::make_shared<Publication>(mount_path); },
    [](Publication& publication, const std::string& address) { publication.AddAddress(address); },
    [](Publication& publication, const std::string& address) {
      // Has the same signature as the entry before it, so swapping the two would still compile:
      // only the position tells adding from removing.
      publication.RemoveAddress(address);
    },
    [](Publication& publication) { return publication.IsRunning(); },
    [](Publication& publication, std::shared_ptr<Mount> mount) {
      // The mount is handed over before the start, so the publication has it when it begins to
      // run.
      publication.SetMount(std::move(mount));
      publication.Start();
    },
    [](Publication& publication) { publication.WaitForStop(); },
};

// The receiver reads the panel's answers as its own Result values.
static_assert(int{Receiver::PanelHooks::HANDLED} == int{WebPanel::HANDLED} &&
              int{Receiver::PanelHooks::NOT_HANDLED} == int{WebPanel::NOT_HANDLED} &&
              int{Receiver::PanelHooks::PENDING} == int{WebPanel::PENDING} &&
              int{Receiver::PanelHooks::NEEDS_BODY} == int{WebPanel::NEEDS_BODY});

// The web panel behind a receiver.
const Receiver::PanelHooks kPanel = {
    [](std::shared_ptr<Request> request) { return std::make_shared<WebPanel>(std::move(request)); },
    [](WebPanel& panel) { return panel.ProcessRequest(); },
    [](WebPanel& panel) { return panel.Answer(); },
    [](WebPanel& panel) { return panel.WaitsForChange(); },
    [](WebPanel& panel) { return panel.WatchedMount(); },
    [](std::shared_ptr<Request> request, int code, const std::string& title,
       const std::string& message) {
      // The page object lives only for the page.
      return WebPanel(std::move(request)).BuildErrorPage(code, title, message);
    },
};

} // namespace

void Hooks::Install() {
  // Both tables are passed by address; they have static storage, so the pointers stay valid after
  // this returns.
  Mount::SetListingHooks(&kListing);
  Receiver::SetPanelHooks(&kPanel);
  SocketServer::SetConnectionHandler(&ServeConnection);
  UserList::SetMountLookup(&MountIds, &MountExists, &MountPath, &MountList::ConfiguredPath);
  Log::SetStatusSource(&StatusFigures);
  Config::SetReloadHooks(&SourceGroupRemoved, &MountNumberHeld, &ServerManager::ReloadCertificates);
}
