// The summary that ends the test command (scripts/test-stages.sh, which scripts/test.sh runs its
// stages with), on a small project of its own built with CMake and GoogleTest and run by ctest:
// every test a run skipped is named with why, a GoogleTest case by its GTEST_SKIP message and a
// CTest test by how it was skipped, whether the command then ends in success or, with a test
// that failed, in failure.

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kSource = QUILLMOOR_SOURCE_DIR;

constexpr const char* kProject = R"(cmake_minimum_required(VERSION 3.20)
project(summary CXX)
find_package(GTest REQUIRED)
enable_testing()
add_executable(cases cases.cpp)
target_link_libraries(cases GTest::gtest_main)
add_test(NAME cases COMMAND cases)
add_test(NAME later COMMAND sh -c "exit 77")
set_tests_properties(later PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME broken COMMAND false)
)";

constexpr const char* kCases = R"(#include <gtest/gtest.h>
TEST(Cases, Runs) {}
TEST(Cases, NeedsATool) { GTEST_SKIP() << "the tool is missing"; }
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
  int status = -1;
  const std::string built = testsupport::Run("cd '" + dir.path() +
                                                 "' && timeout 240 cmake -S . -B build >/dev/null "
                                                 "&& timeout 240 cmake --build build 2>&1",
                                             &status);
  ASSERT_EQ(status, 0) << built;

  const std::string skipped = "\nSKIPPED:\n"
                              " - unit tests:\n"
                              "  cases (Cases.NeedsATool): the tool is missing\n"
                              "  later: SKIP_RETURN_CODE=77\n";
  EXPECT_EQ(Summary(dir, "-E broken", &status), skipped + "Every stage passed.\n");
  EXPECT_EQ(status, 0);

  EXPECT_EQ(Summary(dir, "", &status), skipped + "FAILED:\n"
                                                 " - unit tests:\n"
                                                 "  broken\n");
  EXPECT_EQ(status, 1);
}

} // namespace
