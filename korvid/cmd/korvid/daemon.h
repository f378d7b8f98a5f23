#pragma once
// The korvid command line: `start`, `status`, `version`.
namespace korvid::cmd {

// Returns the exit status; `start` returns only through a fatal error.
int Main(int argc, char** argv);

}  // namespace korvid::cmd
