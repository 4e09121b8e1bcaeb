/*
 * Child bodies live in a name-keyed map created on first use, so static registrations in other
 * files find it whatever their initialization order.
 */
#include "support/test_children.h"

#include <cstdio>
#include <map>
#include <string>

namespace velm::testing {
namespace {

std::map<std::string, ChildBody>& bodies() {
  static std::map<std::string, ChildBody> all;
  return all;
}

}  // namespace

// A second registration under the same name replaces the first.
RegisterChildBody::RegisterChildBody(const char* name, ChildBody body) { bodies()[name] = body; }

int run_child_body(const char* name) {
  const auto it = bodies().find(name);
  if (it == bodies().end()) {
    std::fprintf(stderr, "no child body named %s\n", name);
    return 2;
  }
  return it->second();
}

}  // namespace velm::testing
