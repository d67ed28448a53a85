// Central differences of an adjuster's residuals, one Jacobian column at a time.
#pragma once

#include <opencv2/core.hpp>

#include "lumaweave/fast_estimators.hpp"

namespace lumaweave {
namespace calibdetail {

// Column col = d(error)/d(params[idx]) by central differences with the given step; the
// parameter is restored afterwards. error(err) evaluates the residuals at the current params.
template <class Error>
void numericColumn(Error&& error, cv::Mat& params, int idx, double step, cv::Mat& err1, cv::Mat& err2, cv::Mat col) {
  double& v = params.at<double>(idx, 0);
  const double val = v;
  v = val - step;
  error(err1);
  v = val + step;
  error(err2);
  calcDeriv(err1, err2, 2 * step, col);
  v = val;
}

}  // namespace calibdetail
}  // namespace lumaweave
