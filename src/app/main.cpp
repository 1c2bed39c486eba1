// cbfit: fits the phase-folded, multi-band light curve of a contact binary in the working
// directory. Takes no arguments (--help and --version aside); see README.md for the files it reads
// and writes.
#include <iostream>
#include <string_view>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return cbfit::run_command(arguments, std::cout, std::cerr);
}
