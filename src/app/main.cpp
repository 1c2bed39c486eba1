// cbfit: fits the phase-folded, multi-band light curve of a contact binary in the working
// directory. Takes no arguments; see README.md for the files it reads and writes.
#include <iostream>

#include "app/entry.h"

int main() { return cbfit::run_program(std::cout, std::cerr); }
