// The yardstick of the start-up benchmark: a C++ program that does the least
// a terminal assistant does before its prompt (read corvexis.toml from the
// working folder, print a greeting, read a line) and then ends.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  std::ifstream file("corvexis.toml");
  std::stringstream text;
  text << file.rdbuf();
  std::cout << "hello, " << text.str().size() << " bytes of settings\n" << std::flush;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
