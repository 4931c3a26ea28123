// The fake AI providers as a program, for the checks that point the official
// SDKs at them: prints its base URL on one line, serves until standard input
// closes.
#include <iostream>
#include <string>

#include "tests/support/ai_fakes.h"

int main() {
  testing_support::FakeProvider fake;
  fake.start();
  std::cout << fake.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.stop();
  return 0;
}
