#include "core/Version.h"

#include <iostream>

int main() {
  std::cout << quillmoor::ServerIdent() << std::endl;
  return 0;
}
