/*
 * Hands the process arguments to the command dispatcher and returns its status.
 */
#include "korvid/cmd/korvid/daemon.h"

int main(int argc, char** argv) { return korvid::cmd::Main(argc, argv); }
