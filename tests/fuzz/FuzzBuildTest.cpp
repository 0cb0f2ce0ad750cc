// The fuzz configuration (clang, QUILLMOOR_FUZZ=ON): configured from scratch, every program it
// would build links the sanitizer runtime that the instrumented libraries call and no other
// allocator, and every driver is a target and is described in fuzz/README.md.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const std::string kSource = QUILLMOOR_SOURCE_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(FuzzBuild, EveryProgramLinksTheRuntimeAndEveryDriverIsListed) {
  if (!testsupport::HaveProgram("clang++") || !testsupport::HaveProgram("ninja")) {
    GTEST_SKIP() << "clang++ or ninja is missing";
  }
  testsupport::TempDir build;
  int status = -1;
  const std::string configure = testsupport::Run(
      "CC=clang CXX=clang++ cmake -S '" + kSource + "' -B '" + build.path() +
          "' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_FUZZ=ON -DQUILLMOOR_TESTS=ON "
          "-DQUILLMOOR_BENCH=ON 2>&1",
      &status);
  ASSERT_EQ(status, 0) << configure;

  // Every link of a program: the server binary, the tests and their tools, the benchmarks and
  // the drivers.
  const std::string commands =
      testsupport::Run("ninja -C '" + build.path() + "' -t commands 2>&1", &status);
  ASSERT_EQ(status, 0) << commands;
  int links = 0;
  bool server_linked = false;
  for (const std::string& line : Lines(commands)) {
    const bool compile = line.find(" -c ") != std::string::npos;
    const bool archive = line.find("/ar ") != std::string::npos || line.rfind("ar ", 0) == 0 ||
                         line.find("llvm-ar") != std::string::npos ||
                         line.find(" qc ") != std::string::npos;
    // Programs built from the instrumented libraries (all link the bottom one) need the runtime.
    if (compile || archive || line.find(" -o ") == std::string::npos ||
        line.find("core/libqm_core.a") == std::string::npos) {
      continue;
    }
    ++links;
    server_linked = server_linked || line.find("-o app/quillmoor ") != std::string::npos;
    EXPECT_NE(line.find("-fsanitize=address"), std::string::npos) << line.substr(0, 400);
    // A second allocator would take blocks out of AddressSanitizer's sight.
    EXPECT_EQ(line.find("jemalloc"), std::string::npos) << line.substr(0, 400);
  }
  EXPECT_TRUE(server_linked) << commands.substr(0, 2000);
  EXPECT_GT(links, 10);

  const std::string targets =
      testsupport::Run("ninja -C '" + build.path() + "' -t targets all 2>&1", &status);
  const std::string readme = testsupport::ReadFile(kSource + "/fuzz/README.md");
  int drivers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/fuzz")) {
    if (entry.path().extension() != ".cpp") {
      continue;
    }
    ++drivers;
    const std::string name = entry.path().stem().string();
    EXPECT_NE(targets.find("fuzz/fuzz_" + name + ":"), std::string::npos) << name;
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name << " is not described";
  }
  EXPECT_GT(drivers, 0);
}

} // namespace
