// The main of every test program. GoogleTest's own main, given a folder for its results
// (GTEST_OUTPUT=xml:<folder>/), names the file after the program, and the processes of one
// program that run side by side (each end-to-end case is one) pick that name at once and write
// over each other's results. Here each process writes its own, <folder>/<program>/<pid>.xml, which
// the test command reads whole to name every case a run skipped. Its own children (a test that
// starts another test program) are not given the folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFolderOutput = "xml:";

// The output GoogleTest takes from the environment, with a folder made a file of this process.
void own_output_file(const char* program) {
  const std::string output = GTEST_FLAG_GET(output);
  if (output.rfind(kFolderOutput, 0) == 0 && output.size() > kFolderOutput.size() &&
      output.back() == '/') {
    std::string name = program;
    name = name.substr(name.rfind('/') + 1);
    GTEST_FLAG_SET(output, output + name + "/" + std::to_string(getpid()) + ".xml");
  }
  unsetenv("GTEST_OUTPUT");
}

} // namespace

int main(int argc, char** argv) {
  own_output_file(argc > 0 ? argv[0] : "tests");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
