/*
 * Hands the command line to velmora::run and exits with 0 once it returns.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { velmora::run(argc, argv); }
