#pragma once

#include "support/json.hpp"

namespace halvenor::testing {

// Same types all the way down (unsigned and signed integers apart) and the same written text: what
// json_equal, which compares values, lets pass.
inline bool same_json_tree(const support::Json& a, const support::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if ((a.is_object() && x.key() != y.key()) || !same_json_tree(*x, *y)) return false;
    }
    return true;
  }
  return support::write_json(a) == support::write_json(b);
}

}  // namespace halvenor::testing
