// Wave correction: one common rotation that levels the cameras' horizon (or vertical axis).
#include <cfloat>
#include <iostream>

#include "lumaweave/fast_estimators.hpp"
#include "logging/log.hpp"

namespace lumaweave {

void waveCorrect(std::vector<cv::Mat>& rmats, WaveCorrectKind kind) {
  LW_OUT << "Wave correction" << std::endl;
  const int64 t = cv::getTickCount();

  if (rmats.size() <= 1) {
    LW_OUT << "Wave correcting, time: " << double(cv::getTickCount() - t) / cv::getTickFrequency() << " sec"
              << std::endl;
    return;
  }
  for (const cv::Mat& R : rmats) CV_Assert(R.type() == CV_32F && R.size() == cv::Size(3, 3));

  // The cameras' x axes span the horizon plane; its normal is the up vector.
  cv::Mat moment = cv::Mat::zeros(3, 3, CV_32F);
  for (const cv::Mat& R : rmats) {
    const cv::Mat col = R.col(0);
    moment += col * col.t();
  }
  cv::Mat eigen_vals, eigen_vecs;
  cv::eigen(moment, eigen_vals, eigen_vecs);

  cv::Mat rg1;
  if (kind == WAVE_CORRECT_HORIZ)
    rg1 = eigen_vecs.row(2).t();
  else if (kind == WAVE_CORRECT_VERT)
    rg1 = eigen_vecs.row(0).t();
  else
    CV_Error(cv::Error::StsBadArg, "unsupported kind of wave correction");

  cv::Mat img_k = cv::Mat::zeros(3, 1, CV_32F);
  for (const cv::Mat& R : rmats) img_k += R.col(2);
  cv::Mat rg0 = rg1.cross(img_k);
  const double rg0_norm = cv::norm(rg0);
  // The viewing directions are parallel to the up vector: no horizon to level to.
  if (rg0_norm <= DBL_MIN) return;
  rg0 /= rg0_norm;
  cv::Mat rg2 = rg0.cross(rg1);

  double conf = 0;
  if (kind == WAVE_CORRECT_HORIZ) {
    for (const cv::Mat& R : rmats) conf += rg0.dot(R.col(0));
  } else {
    for (const cv::Mat& R : rmats) conf -= rg1.dot(R.col(0));
  }
  if (conf < 0) {
    rg0 *= -1;
    rg1 *= -1;
  }

  cv::Mat R_w = cv::Mat::zeros(3, 3, CV_32F);
  cv::Mat(rg0.t()).copyTo(R_w.row(0));
  cv::Mat(rg1.t()).copyTo(R_w.row(1));
  cv::Mat(rg2.t()).copyTo(R_w.row(2));
  for (cv::Mat& R : rmats) R = R_w * R;

  LW_OUT << "Wave correction, time: " << double(cv::getTickCount() - t) / cv::getTickFrequency() << " sec"
            << std::endl;
}

}  // namespace lumaweave
