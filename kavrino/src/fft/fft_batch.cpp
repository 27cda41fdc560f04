// Batched 2-D and 3-D FFTs: every member of the batch transformed on its own, first axis first.
#include <Rcpp.h>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "fft/complex_arrays.h"
#include "fft/nd_transform.h"
#include "fft/workers.h"
#include "frame/r_objects.h"

using namespace kavrino;
using namespace kavrino::fft;

namespace {

// Transforms n_batch members of `extents` each, stored one after the other. With at least as
// many members as threads every thread takes whole members; otherwise each member's passes are
// spread over the team. Both ways use the same plans on the same blocks of lines, so the bits
// do not depend on the thread count.
void transform_members(const std::vector<int64_t>& extents, int64_t n_batch, bool inverse,
                       const Complex* in, Complex* out) {
  std::vector<int> axes(extents.size());
  for (std::size_t k = 0; k < axes.size(); ++k) axes[k] = static_cast<int>(k);
  const NdTransform member(extents, axes, inverse ? Direction::inverse : Direction::forward,
                           Placement::out_of_place);
  const int64_t vol = member.size();
  if (vol == 0 || n_batch == 0) return;
  const int threads = team_size_for(vol * n_batch, 32768);
  if (n_batch >= threads) {
    run_region(threads, [&](int, int T, RegionStatus& status) {
      LineBuffer work;
      if (!work.allocate(member.workspace_size()))
        status.fail_allocation("a transform work buffer", 16.0 * member.workspace_size());
      region_for(n_batch, T, status,
                 [&](int64_t b) { member.run(in + b * vol, out + b * vol, work.data()); });
    });
  } else {
    for (int64_t b = 0; b < n_batch; ++b) member.run_parallel(in + b * vol, out + b * vol, threads);
  }
}

}  // namespace

Rcpp::ComplexVector rcpp_fft2d_batch(Rcpp::ComplexVector x, int nrow, int ncol, int n_batch,
                                     bool inverse) {
  int64_t total;
  if (!checked_product({nrow, ncol, n_batch}, &total) || total != x.size())
    Rcpp::stop("Array size does not match dimensions");
  check_count(nrow, "nrow");
  check_count(ncol, "ncol");
  check_count(n_batch, "n_batch");
  // Slice offsets are 32-bit quantities of this routine's interface.
  check_int32_size(total, "x");

  Rcpp::ComplexVector result = new_result(total);
  transform_members({nrow, ncol}, n_batch, inverse, complex_data(x), complex_data(result));
  frame::set_dim(result, std::vector<int64_t>{nrow, ncol, n_batch});
  return result;
}

Rcpp::ComplexVector rcpp_fft3d_batch(Rcpp::ComplexVector x, int nrow, int ncol, int ndepth,
                                     int n_batch, bool inverse) {
  int64_t total;
  if (!checked_product({nrow, ncol, ndepth, n_batch}, &total) || total != x.size())
    Rcpp::stop("Array size mismatch: expected %s, got %d", product_text({nrow, ncol, ndepth, n_batch}),
               static_cast<int64_t>(x.size()));
  check_count(nrow, "nrow");
  check_count(ncol, "ncol");
  check_count(ndepth, "ndepth");
  check_count(n_batch, "n_batch");

  Rcpp::ComplexVector result = new_result(total);
  transform_members({nrow, ncol, ndepth}, n_batch, inverse, complex_data(x),
                    complex_data(result));
  frame::set_dim(result, std::vector<int64_t>{nrow, ncol, ndepth, n_batch});
  return result;
}
