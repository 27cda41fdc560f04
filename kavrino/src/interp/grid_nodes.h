// The node coordinates of an interpolation axis must be finite and strictly increasing: a cell
// search on any other sequence returns a wrong cell without noticing. One pass per axis,
// on R's thread, before any result is made.
#pragma once
#include <Rcpp.h>

#include <cmath>
#include <vector>

namespace kavrino::interp {

inline const char* non_finite_name(double x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Inf" : "-Inf";
}

// `name` is the user's argument ("grid", "grid_vectors"); axes and nodes are reported 1-based.
inline void check_axis_nodes(const char* name, int axis, const std::vector<double>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!std::isfinite(nodes[i]))
      Rcpp::stop("%s[[%d]][%d] is %s; grid nodes must be finite", name, axis + 1,
                 static_cast<int>(i) + 1, non_finite_name(nodes[i]));
    if (i > 0 && !(nodes[i - 1] < nodes[i]))
      Rcpp::stop("%s[[%d]] must be strictly increasing, but node %d (%g) %s node %d (%g)", name,
                 axis + 1, static_cast<int>(i) + 1, nodes[i],
                 nodes[i] == nodes[i - 1] ? "repeats" : "lies below", static_cast<int>(i),
                 nodes[i - 1]);
  }
}

}  // namespace kavrino::interp
