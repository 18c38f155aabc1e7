#pragma once
// Wiring nodes together in tests: a port by name and a connection record between two ports.
#include <stdexcept>
#include <string>

#include "workflow/node_model.h"

namespace calderix::workflow::testing {

inline const Port& port_named(const BaseNode& n, const std::string& name) {
  for (const auto& p : n.inputs)
    if (p.name == name) return p;
  for (const auto& p : n.outputs)
    if (p.name == name) return p;
  throw std::logic_error("no port " + name);
}

inline Json wire(const BaseNode& from, const std::string& out, const BaseNode& to, const std::string& in) {
  return {{"from_node_id", from.id},
          {"from_port_id", port_named(from, out).id},
          {"to_node_id", to.id},
          {"to_port_id", port_named(to, in).id}};
}

}  // namespace calderix::workflow::testing
