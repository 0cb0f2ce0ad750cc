// The publication's list of directory addresses and its start and stop, without a thread pool:
// the entries it starts are queued for a pool that never runs in this test, so no directory is
// ever contacted.

#include "directory/Publication.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/IcecastYP.h"
#include "directory/ShoutcastYP.h"
#include "process/Hooks.h"
#include "stream/Mount.h"
#include "support/ConfigTestSupport.h"
#include "support/MountTestSupport.h"

namespace {

using Messages = std::vector<std::string>;

class PublicationTest : public ::testing::Test {
protected:
  void SetUp() override {
    Hooks::Install();
    testsupport::ResetConfigTree();
    mount_ = std::make_shared<Mount>("/pub", 1, testsupport::AddSourceGroup("1", {}));
    log_.Take();
  }
  void TearDown() override { testsupport::ResetConfigTree(); }

  static std::vector<std::string> Addresses(const std::list<Publication::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
      out.push_back(entry.first);
    }
    return out;
  }

  std::shared_ptr<Mount> mount_;
  testsupport::LogMessages log_;
};

TEST_F(PublicationTest, EachAddressBecomesAnEntryOfItsKindOrIsRefused) {
  enum Kind { SHOUTCAST, ICECAST, REFUSED };
  struct Case {
    std::string address;
    Kind kind;
    std::string line; // the refusal, after "</pub> " and the address
  };
  const std::vector<Case> cases = {
      {"http://yp.shoutcast.com", SHOUTCAST, ""},
      {"https://yp.shoutcast.com/any/path", SHOUTCAST, ""},
      {"ftp://yp.shoutcast.com:8000/", SHOUTCAST, ""},
      {"http://dir.example/cgi-bin/yp-cgi", ICECAST, ""},
      {"http://dir.example:8080/yp?list=1", ICECAST, ""},
      {"https://dir.example/cgi-bin/yp-cgi", REFUSED,
       " requires TLS/SSL support, Quillmoor does not support this type of HTTP connection for "
       "directory listings."},
      {"dir.example/cgi-bin/yp-cgi", REFUSED, " is an invalid publication address"},
      {"ftp://dir.example/yp", REFUSED, " is an invalid publication address"},
      {"HTTP://dir.example/yp", REFUSED, " is an invalid publication address"},
  };
  auto publication = mount_->GetPublication();
  publication->SetMount(mount_);
  for (const auto& c : cases) {
    publication->AddAddress(c.address);
    const Messages expected =
        c.kind == REFUSED ? Messages{"</pub> " + c.address + c.line} : Messages{};
    EXPECT_EQ(log_.Take(), expected) << c.address;
  }
  EXPECT_TRUE(publication->GetPublicationDetails().empty()) << "nothing while stopped";
  publication->Start();
  const auto details = publication->GetPublicationDetails();
  auto it = details.begin();
  for (const auto& c : cases) {
    if (c.kind == REFUSED) {
      continue;
    }
    ASSERT_NE(it, details.end());
    EXPECT_EQ(it->first, c.address);
    EXPECT_EQ(std::dynamic_pointer_cast<ShoutcastYP>(it->second) != nullptr, c.kind == SHOUTCAST)
        << c.address;
    EXPECT_EQ(std::dynamic_pointer_cast<IcecastYP>(it->second) != nullptr, c.kind == ICECAST)
        << c.address;
    EXPECT_EQ(it->second->Status(), "Initialized");
    EXPECT_EQ(it->second->LastTouchTime(), 0);
    EXPECT_EQ(it->second->Interval(), 300);
    EXPECT_FALSE(it->second->Listed());
    ++it;
  }
  EXPECT_EQ(it, details.end());
  publication->WaitForStop();
}

TEST_F(PublicationTest, LogLinesNeverShowTheUserInformationOfAnAddress) {
  auto publication = mount_->GetPublication();
  publication->SetMount(mount_);
  for (const auto* address :
       {"http://dj:pw1@dir.example/yp", "http://dj:pw1@dir.example/yp",
        "https://dj:pw2@dir.example/", "ftp://dj:pw3@dir.example/", "dj:pw4@dir.example/yp"}) {
    publication->AddAddress(address);
  }
  EXPECT_EQ(
      log_.Take(),
      (Messages{"</pub> http://***@dir.example/yp is already in the publication list",
                "</pub> https://***@dir.example/ requires TLS/SSL support, Quillmoor does not "
                "support this type of HTTP connection for directory listings.",
                "</pub> ftp://***@dir.example/ is an invalid publication address",
                "</pub> ***@dir.example/yp is an invalid publication address"}));
  EXPECT_EQ(publication->GetAddresses(), std::vector<std::string>{"http://dj:pw1@dir.example/yp"});
}

TEST_F(PublicationTest, StartsAndStopsOnlyWhereItMay) {
  auto publication = std::make_shared<Publication>();
  publication->AddAddress("http://one.example/yp");
  publication->AddAddress("http://two.example/yp");
  publication->Start();
  EXPECT_EQ(log_.Take(), Messages{"Error: Publication Thread has no Mount!"});
  EXPECT_FALSE(publication->IsRunning());

  publication->SetMount(mount_);
  publication->Start();
  ASSERT_TRUE(publication->IsRunning());
  const auto first = publication->GetPublicationDetails();
  EXPECT_EQ(Addresses(first),
            (std::vector<std::string>{"http://one.example/yp", "http://two.example/yp"}));
  publication->Start();
  auto other = std::make_shared<Mount>("/other", 2, testsupport::AddSourceGroup("2", {}));
  publication->SetMount(other);
  EXPECT_EQ(log_.Take(), (Messages{"</pub> Publication Thread already started",
                                   "Error: Cannot change Publication Mount while its running"}));
  EXPECT_EQ(publication->GetMount(), mount_);

  publication->RemoveAddress("http://three.example/yp");
  publication->RemoveAddress("http://one.example/yp");
  EXPECT_EQ(log_.Take(), Messages{});
  EXPECT_EQ(Addresses(publication->GetPublicationDetails()),
            std::vector<std::string>{"http://two.example/yp"});

  publication->WaitForStop();
  EXPECT_FALSE(publication->IsRunning());
  EXPECT_TRUE(publication->GetPublicationDetails().empty());
  EXPECT_EQ(publication->GetAddresses(), std::vector<std::string>{"http://two.example/yp"});
  // An address keeps its entry across a stop and the next start.
  publication->Start();
  const auto second = publication->GetPublicationDetails();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().second, first.back().second);
  publication->WaitForStop();
}

} // namespace
