#pragma once
// Runs a program with an argument vector (never a shell), captures its output and gives up
// after a time limit, killing it. Usable before any Qt application object exists.
#include <string>
#include <vector>

namespace velm {

struct ChildResult {
  bool started = false;    // the program could be started
  bool timed_out = false;  // killed after the time limit
  bool exited = false;     // ended by itself (not by a signal)
  int exit_code = -1;
  std::string out;         // standard output
  std::string err;         // standard error
};

// The first executable `name` in the absolute entries of PATH (empty and relative entries are
// skipped); empty when there is none. A name holding a slash is returned as it is.
std::string find_program(const std::string& name);

// argv[0] is the program's path. Standard input is /dev/null.
ChildResult run_child(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace velm
