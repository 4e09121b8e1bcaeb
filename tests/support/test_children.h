#pragma once
// Bodies a test runs in a child process of the test binary, to kill or signal a process of its
// own: each is registered by name, and the test binary runs the one that VELM_TEST_CHILD names
// in place of the tests. They are no tests of their own, so no test run lists them.
namespace velm::testing {

constexpr const char* kTestChildVariable = "VELM_TEST_CHILD";

using ChildBody = int (*)();  // gives the child's exit status

struct RegisterChildBody {
  RegisterChildBody(const char* name, ChildBody body);
};

// Runs the body registered as `name`; exit status 2 (and a line on standard error) when none is.
int run_child_body(const char* name);

}  // namespace velm::testing
