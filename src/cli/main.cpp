/*
 * Passes the arguments and std::cout to runCli and returns its exit code.
 */
#include "cli/entry.hpp"

#include <iostream>

int main(int argc, char** argv) { return halvix::runCli(argc, argv, std::cout); }
