// The summary that ends the test command (scripts/test-stages.sh, which scripts/test.sh runs its
// stages with), on a small project of its own built with CMake and GoogleTest (with the test
// programs' own main) and run by ctest: every test a run skipped is named with why, a GoogleTest
// case by its GTEST_SKIP message (from a program that prints more than ctest keeps of it, and
// from cases run side by side, each in a process of its own) and a CTest test by how it was
// skipped, whether the command then ends in success or, with a test that failed, in failure.

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kSource = QUILLMOOR_SOURCE_DIR;

// `main.cpp` is the test programs' own main (tests/support/TestMain.cpp).
constexpr const char* kProject = R"(cmake_minimum_required(VERSION 3.20)
project(summary CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(cases cases.cpp main.cpp)
target_link_libraries(cases GTest::gtest)
add_test(NAME cases COMMAND cases)
add_executable(side side.cpp main.cpp)
target_link_libraries(side GTest::gtest)
gtest_discover_tests(side DISCOVERY_MODE PRE_TEST)
add_test(NAME later COMMAND sh -c "exit 77")
set_tests_properties(later PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME broken COMMAND false)
)";

// A program run whole, as a unit program is: each case prints more than a KiB first, so the
// skips are far past what ctest keeps of a passed test's output.
constexpr const char* kCases = R"(#include <gtest/gtest.h>
#include <iostream>
#include <string>
void Chatter() { std::cout << std::string(1500, 'x') << std::endl; }
TEST(Cases, Runs) { Chatter(); }
TEST(Cases, NeedsATool) { Chatter(); GTEST_SKIP() << "the tool is missing"; }
TEST(Cases, NeedsAnother) { Chatter(); GTEST_SKIP() << "another tool is missing"; }
TEST(Cases, NeedsANamespace) { Chatter(); GTEST_SKIP() << "no network namespace\nof its own"; }
)";

// Cases each run by ctest in a process of its own, as the end-to-end cases are, all at once:
// each waits until every one has come before it skips.
constexpr int kSideBySide = 6;
// (@N@ is kSideBySide.)
constexpr const char* kSide = R"(#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
class Side : public testing::TestWithParam<int> {};
TEST_P(Side, Skips) {
  std::ofstream("arrived-" + std::to_string(GetParam()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int here = 0; here < @N@ && std::chrono::steady_clock::now() < deadline;) {
    here = 0;
    for (int i = 0; i < @N@; ++i) {
      here += std::filesystem::exists("arrived-" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  GTEST_SKIP() << "case " << GetParam();
}
INSTANTIATE_TEST_SUITE_P(Each, Side, testing::Range(0, @N@));
)";

// What the summary after one run of `ctest <arguments>` in `build` says, and how it ends.
std::string Summary(const TempDir& dir, const std::string& arguments, int* status) {
  return testsupport::Run("cd '" + dir.path() + "' && timeout 120 bash -c \"source '" + kSource +
                              "/scripts/test-stages.sh'; run_tests 'unit tests' build " +
                              arguments + " >/dev/null 2>&1; finish\" 2>&1",
                          status);
}

TEST(TestCommand, TheSummaryNamesEverySkippedTestWithWhy) {
  TempDir dir;
  WriteFile(dir.file("CMakeLists.txt"), kProject);
  WriteFile(dir.file("cases.cpp"), kCases);
  std::string side_source = kSide;
  for (auto at = side_source.find("@N@"); at != std::string::npos; at = side_source.find("@N@")) {
    side_source.replace(at, 3, std::to_string(kSideBySide));
  }
  WriteFile(dir.file("side.cpp"), side_source);
  WriteFile(dir.file("main.cpp"), testsupport::ReadFile(kSource + "/tests/support/TestMain.cpp"));
  int status = -1;
  const std::string built = testsupport::Run("cd '" + dir.path() +
                                                 "' && timeout 240 cmake -S . -B build >/dev/null "
                                                 "&& timeout 240 cmake --build build 2>&1",
                                             &status);
  ASSERT_EQ(status, 0) << built;

  std::string side;
  for (int i = 0; i < kSideBySide; ++i) {
    side += "  Each/Side.Skips/" + std::to_string(i) + ": case " + std::to_string(i) + "\n";
  }
  // In the order of the run's record: tests found in a program come before those added whole.
  const std::string skipped = "\nSKIPPED:\n"
                              " - unit tests:\n" +
                              side +
                              "  cases (Cases.NeedsATool): the tool is missing\n"
                              "  cases (Cases.NeedsAnother): another tool is missing\n"
                              "  cases (Cases.NeedsANamespace): no network namespace; of its own\n"
                              "  later: SKIP_RETURN_CODE=77\n";
  const std::string all = "-j " + std::to_string(kSideBySide + 2);
  EXPECT_EQ(Summary(dir, all + " -E broken", &status), skipped + "Every stage passed.\n");
  EXPECT_EQ(status, 0);

  testsupport::Run("rm -f '" + dir.path() + "'/build/arrived-*");
  EXPECT_EQ(Summary(dir, all, &status), skipped + "FAILED:\n"
                                                  " - unit tests:\n"
                                                  "  broken\n");
  EXPECT_EQ(status, 1);
}

} // namespace
