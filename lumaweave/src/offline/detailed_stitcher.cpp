// The detailed stitcher's pipeline: features, matching, cameras, bundle adjustment, wave
// correction, seam-scale warping, exposure compensation, seams, compositing and blending, each
// stage by OpenCV's own building blocks, with a progress line per stage on standard output.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include "detailed_stitcher_stages.hpp"
#include "lumaweave/detailed_stitcher.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace {

// Converts the tick count elapsed since start into seconds for the timing lines.
double secondsSince(int64 start) { return double(cv::getTickCount() - start) / cv::getTickFrequency(); }

// "Camera #" lines and the median focal length of the cameras.
float printCameras(const std::vector<cv::detail::CameraParams>& cameras, const std::vector<int>& indices) {
  // Returns the median focal length. An odd count gives the middle value; an even count gives the
  // mean of the two middle values, so 800, 820, 900 and 950 give (820 + 900) / 2 = 860. indices[i]
  // maps position i back to the input numbering, which is printed 1-based.
  std::vector<double> focals;
  for (size_t i = 0; i < cameras.size(); ++i) {
    LW_OUT << "Camera #" << indices[i] + 1 << ":\nK:\n" << cameras[i].K() << "\nR:\n" << cameras[i].R << std::endl;
    focals.push_back(cameras[i].focal);
  }
  std::sort(focals.begin(), focals.end());
  const size_t n = focals.size();
  return n % 2 == 1 ? static_cast<float>(focals[n / 2])
                    : static_cast<float>(focals[n / 2 - 1] + focals[n / 2]) * 0.5f;
}

// Copies K as float and scales focal lengths and principal point by aspect, leaving the skew entry
// as it is. With aspect 0.5, fx 1000 becomes 500 and cx 640 becomes 320.
cv::Mat scaledK(const cv::detail::CameraParams& cam, double aspect) {
  cv::Mat_<float> K;
  cam.K().convertTo(K, CV_32F);
  K(0, 0) *= static_cast<float>(aspect);
  K(0, 2) *= static_cast<float>(aspect);
  K(1, 1) *= static_cast<float>(aspect);
  K(1, 2) *= static_cast<float>(aspect);
  return K;
}

}  // namespace

bool DetailedStitcher::Stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image, unsigned long stamp) {
  // OpenCV's errors (a zero work_megapix, an image it cannot take, ...) end the call with false;
  // out_image is only assigned once the panorama is complete.
  try {
    return stitch(in_images, out_image, stamp);
  } catch (const cv::Exception& e) {
    LW_ERR << "Stitching failed: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    LW_ERR << "Stitching failed: " << e.what() << std::endl;
  }
  // Reached only after an exception was caught and reported, so out_image is left untouched.
  return false;
}

bool DetailedStitcher::stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image, unsigned long stamp) {
  const Settings& s = _settings;
  const int64 app_start = cv::getTickCount();

  // num_images is reassigned once only the biggest connected component remains.
  int num_images = static_cast<int>(in_images.size());
  LW_OUT << "Input image number: " << num_images << std::endl;
  if (num_images < 2) {
    LW_ERR << "Less images to stitch: " << num_images << std::endl;
    return false;
  }

  // Each scale is computed from the first image that reaches it and then reused for all images;
  // the is_*_set flags record that.
  double work_scale = 1, seam_scale = 1, compose_scale = 1;
  bool is_work_scale_set = false, is_seam_scale_set = false, is_compose_scale_set = false;
  double seam_work_aspect = 1, compose_work_aspect = 1;

  // Features.
  cv::Ptr<cv::Feature2D> finder = offline::createFeatureFinder(s.features_type);
  if (!finder) {
    LW_ERR << "Unknown 2D features type: " << s.features_type << std::endl;
    return false;
  }
  int64 t = cv::getTickCount();
  std::vector<cv::detail::ImageFeatures> features(num_images);
  std::vector<cv::Mat> images(num_images);
  std::vector<cv::Size> full_img_sizes(num_images);
  cv::Mat full_img, img;
  for (int i = 0; i < num_images; ++i) {
    // The Mat assignment shares the caller's pixels; nothing is copied here.
    full_img = in_images[i];
    // The size is recorded before the empty check, but an empty image ends the call anyway.
    full_img_sizes[i] = full_img.size();
    if (full_img.empty()) {
      LW_ERR << "Empty image #" << i << std::endl;
      return false;
    }
    // A negative work_megapix registers at full resolution.
    if (s.work_megapix < 0) {
      img = full_img;
      work_scale = 1;
      is_work_scale_set = true;
    } else {
      if (!is_work_scale_set) {
        // For work_megapix 0.6 and a 1920x1080 first image (2,073,600 pixels): sqrt(600000 /
        // 2073600) ≈ 0.538. A scale above 1 is capped, so images are never enlarged.
        work_scale = std::min(1.0, std::sqrt(s.work_megapix * 1e6 / full_img.size().area()));
        is_work_scale_set = true;
      }
      LW_OUT << "Resize image by work_scale: " << work_scale << std::endl;
      cv::resize(full_img, img, cv::Size(), work_scale, work_scale, cv::INTER_LINEAR_EXACT);
    }
    // Features come from the work-scale image, so camera parameters estimated from them are in
    // work-scale pixels.
    cv::detail::computeImageFeatures(finder, img, features[i]);
    features[i].img_idx = i;
    LW_OUT << "Features in image #" << i << ": " << features[i].keypoints.size() << std::endl;

    if (!is_seam_scale_set) {
      // The seam stage works at a fixed fraction of the input. Its cameras come from the
      // registration images, so their aspect is seam scale over work scale: the seam scale alone
      // misplaces every seam whenever registration ran below full size.
      seam_scale = 0.16;
      // With work_scale 0.538, seam_work_aspect = 0.16 / 0.538 ≈ 0.297.
      seam_work_aspect = seam_scale / work_scale;
      is_seam_scale_set = true;
    }
    LW_OUT << "Resize image by seam scale: " << seam_scale << std::endl;
    cv::resize(full_img, img, cv::Size(), seam_scale, seam_scale, cv::INTER_AREA);
    // The clone is needed because the next iteration resizes into the same img buffer; without it,
    // every entry would share one buffer.
    images[i] = img.clone();
  }
  full_img.release();
  img.release();
  LW_OUT << "Finding features, time: " << secondsSince(t) << " sec" << std::endl;

  // Pairwise matching.
  LW_OUT << "Pairwise matching, type: " << s.matcher_type << std::endl;
  t = cv::getTickCount();
  std::vector<cv::detail::MatchesInfo> pairwise_matches;
  cv::Ptr<cv::detail::FeaturesMatcher> matcher = offline::createMatcher(s);
  (*matcher)(features, pairwise_matches);
  // Frees the matcher's internal buffers once all pairs are matched.
  matcher->collectGarbage();
  LW_OUT << "Pairwise matching, time: " << secondsSince(t) << " sec" << std::endl;

  // Only the biggest connected set of images goes on; from here on position k stands for input
  // image indices[k] everywhere (images, sizes, cameras, compositing).
  std::vector<int> indices = cv::detail::leaveBiggestComponent(features, pairwise_matches, s.conf_thresh);
  // Sizes are needed later at full resolution for compositing, so they are filtered together with
  // the seam images.
  std::vector<cv::Mat> img_subset;
  std::vector<cv::Size> full_img_sizes_subset;
  for (int idx : indices) {
    img_subset.push_back(images[idx]);
    full_img_sizes_subset.push_back(full_img_sizes[idx]);
  }
  images = img_subset;
  full_img_sizes = full_img_sizes_subset;
  num_images = static_cast<int>(images.size());
  LW_OUT << "Good images for panorama: " << num_images << std::endl;
  // Failing here stops the call before estimation, which needs at least two connected images.
  if (num_images < 2) {
    LW_ERR << "Less images for panorama: " << num_images << std::endl;
    return false;
  }

  // Camera estimation.
  LW_OUT << "Motion esitimation, type: " << s.estimator_type << std::endl;
  cv::Ptr<cv::detail::Estimator> estimator;
  // Only "affine" selects the affine estimator; any other string selects the homography estimator,
  // and both report failure with the same message.
  if (s.estimator_type == "affine")
    estimator = cv::makePtr<cv::detail::AffineBasedEstimator>();
  else
    estimator = cv::makePtr<cv::detail::HomographyBasedEstimator>();
  std::vector<cv::detail::CameraParams> cameras;
  if (!(*estimator)(features, pairwise_matches, cameras)) {
    LW_ERR << "Homography estimation failed." << std::endl;
    return false;
  }
  // Each R is stored as 32-bit float so every later stage receives it in one type; the initial
  // cameras are printed with their input numbers.
  for (size_t i = 0; i < cameras.size(); ++i) {
    cv::Mat R;
    cameras[i].R.convertTo(R, CV_32F);
    cameras[i].R = R;
    LW_OUT << "Initial camera intrinsics #" << indices[i] + 1 << ":\nK:\n"
              << cameras[i].K() << "\nR:\n"
              << cameras[i].R << std::endl;
  }

  // Bundle adjustment.
  LW_OUT << "Bundle adjuster cost function: " << s.ba_cost_func << std::endl;
  cv::Ptr<cv::detail::BundleAdjusterBase> adjuster = offline::createBundleAdjuster(s.ba_cost_func);
  if (!adjuster) {
    LW_ERR << "Unknown bundle adjustment cost function: " << s.ba_cost_func << std::endl;
    return false;
  }
  adjuster->setConfThresh(s.conf_thresh);
  // Positions 0 to 4 of the mask string refine fx, skew, ppx, aspect and ppy, in that order.
  // "x_x_x" sets (0,0), (0,2) and (1,2); a shorter string leaves the missing entries at 0.
  cv::Mat_<uchar> refine_mask = cv::Mat::zeros(3, 3, CV_8U);
  const std::string& m = s.ba_refine_mask;
  if (m.size() > 0 && m[0] == 'x') refine_mask(0, 0) = 1;
  if (m.size() > 1 && m[1] == 'x') refine_mask(0, 1) = 1;
  if (m.size() > 2 && m[2] == 'x') refine_mask(0, 2) = 1;
  if (m.size() > 3 && m[3] == 'x') refine_mask(1, 1) = 1;
  if (m.size() > 4 && m[4] == 'x') refine_mask(1, 2) = 1;
  adjuster->setRefinementMask(refine_mask);
  if (!(*adjuster)(features, pairwise_matches, cameras)) {
    LW_ERR << "Camera parameters adjusting failed." << std::endl;
    return false;
  }

  // Wave correction works on cloned rotations that are then written back to the cameras.
  if (s.do_wave_correct) {
    std::vector<cv::Mat> rmats;
    for (const auto& cam : cameras) rmats.push_back(cam.R.clone());
    cv::detail::waveCorrect(rmats, s.wave_correct);
    for (size_t i = 0; i < cameras.size(); ++i) cameras[i].R = rmats[i];
  }

  // The median focal length, still at work scale, becomes the panorama scale.
  float warped_image_scale = printCameras(cameras, indices);
  LW_OUT << "warped_image_scale: " << warped_image_scale << std::endl;

  // Warping at the seam scale.
  LW_OUT << "Warping images (auxiliary)..." << std::endl;
  t = cv::getTickCount();
  std::vector<cv::Point> corners(num_images);
  std::vector<cv::UMat> masks_warped(num_images), images_warped(num_images), masks(num_images);
  std::vector<cv::Size> sizes(num_images);
  for (int i = 0; i < num_images; ++i) {
    // Full 255 masks at seam size mark every source pixel as valid before warping.
    masks[i].create(images[i].size(), CV_8U);
    masks[i].setTo(cv::Scalar::all(255));
  }
  // No OpenCV CUDA warpers here: the GPU path is the CPU warpers.
  LW_OUT << "Warper, type: " << s.warp_type << std::endl;
  cv::Ptr<cv::WarperCreator> warper_creator = offline::createWarperCreator(s.warp_type);
  if (!warper_creator) {
    LW_ERR << "Can't create the following warper: " << s.warp_type << std::endl;
    return false;
  }
  LW_OUT << "seam work aspect: " << seam_work_aspect << std::endl;
  // The warper scale follows the images to seam resolution: a median of 860 gives 860 × 0.297 ≈
  // 255.
  cv::Ptr<cv::detail::RotationWarper> warper =
      warper_creator->create(static_cast<float>(warped_image_scale * seam_work_aspect));
  for (int i = 0; i < num_images; ++i) {
    // Only K changes with resolution; the rotation is scale-free and is passed as it is.
    const cv::Mat K = scaledK(cameras[i], seam_work_aspect);
    // warp returns the top-left corner of the warped image in panorama coordinates; the corners
    // and sizes place every image for exposure and seams.
    corners[i] = warper->warp(images[i], K, cameras[i].R, cv::INTER_LINEAR, cv::BORDER_REFLECT, images_warped[i]);
    sizes[i] = images_warped[i].size();
    LW_OUT << "input image size: " << images[i].size() << std::endl;
    LW_OUT << "warped image size: " << images_warped[i].size() << std::endl;
    LW_OUT << "corner " << i << ": " << corners[i] << std::endl;
    LW_OUT << "size " << i << ": " << sizes[i] << std::endl;
    // Nearest interpolation and a constant border keep the warped mask binary, with zeros outside
    // the image.
    warper->warp(masks[i], K, cameras[i].R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, masks_warped[i]);
  }
  std::vector<cv::UMat> images_warped_f(num_images);
  // Float copies feed the seam finder; the 8-bit warped images feed the exposure compensator.
  for (int i = 0; i < num_images; ++i) images_warped[i].convertTo(images_warped_f[i], CV_32F);
  LW_OUT << "Warping images, time: " << secondsSince(t) << " sec" << std::endl;

  // Exposure compensation.
  LW_OUT << "Compensating exposure, type: " << s.expos_comp_type << std::endl;
  t = cv::getTickCount();
  // The compensator learns its gains from the seam-scale images; they are applied per image at
  // compose scale below.
  cv::Ptr<cv::detail::ExposureCompensator> compensator = offline::createCompensator(s);
  LW_OUT << "exp size: " << images_warped[0].size() << std::endl;
  const auto feed_start = std::chrono::steady_clock::now();
  compensator->feed(corners, images_warped, masks_warped);
  LW_OUT << "exp time: "
            << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - feed_start)
                   .count()
            << std::endl;
  LW_OUT << "Compensating exposure, time: " << secondsSince(t) << " sec" << std::endl;

  // Seams.
  LW_OUT << "Finding seams, type: " << s.seam_find_type << std::endl;
  t = cv::getTickCount();
  cv::Ptr<cv::detail::SeamFinder> seam_finder = offline::createSeamFinder(s.seam_find_type);
  if (!seam_finder) {
    LW_ERR << "Can't create the following seam finder: " << s.seam_find_type << std::endl;
    return false;
  }
  // The seam finder rewrites masks_warped in place, so afterwards each mask holds only that
  // image's side of the seams.
  seam_finder->find(images_warped_f, corners, masks_warped);
  LW_OUT << "Finding seams, time: " << secondsSince(t) << " sec" << std::endl;
  // Seam-scale pixels are freed, while masks_warped, corners and sizes are kept for compositing.
  images.clear();
  images_warped.clear();
  images_warped_f.clear();
  masks.clear();

  // Compositing.
  LW_OUT << "Compositing..." << std::endl;
  t = cv::getTickCount();
  // Prints the cameras again; the returned median is not used here.
  printCameras(cameras, indices);
  LW_OUT << "warped_image_scale: " << warped_image_scale << std::endl;
  cv::Ptr<cv::detail::Blender> blender;
  cv::Mat img_warped, img_warped_s, dilated_mask, seam_mask, mask, mask_warped;
  for (int img_idx = 0; img_idx < num_images; ++img_idx) {
    LW_OUT << "Compositing image #" << img_idx << std::endl;
    full_img = in_images[indices[img_idx]];
    // Runs on the first image only. A compose_megapix of 0 or below keeps compose_scale at 1, so
    // with work_scale 0.538 compose_work_aspect ≈ 1.859 and a scale of 860 becomes about 1599.
    if (!is_compose_scale_set) {
      if (s.compose_megapix > 0)
        compose_scale = std::min(1.0, std::sqrt(s.compose_megapix * 1e6 / full_img.size().area()));
      is_compose_scale_set = true;
      compose_work_aspect = compose_scale / work_scale;
      LW_OUT << "compose_work_aspect: " << compose_work_aspect << std::endl;
      warped_image_scale *= static_cast<float>(compose_work_aspect);
      LW_OUT << "warped_image_scale: " << warped_image_scale << std::endl;
      warper = warper_creator->create(warped_image_scale);
      LW_OUT << "warped_image_scale for warper: " << warped_image_scale << std::endl;
      // The cameras are moved to compose resolution, and warpRoi gives each image's corner and
      // size without warping pixels, so the blender can be sized before any image is warped.
      for (int i = 0; i < num_images; ++i) {
        cameras[i].focal *= compose_work_aspect;
        cameras[i].ppx *= compose_work_aspect;
        cameras[i].ppy *= compose_work_aspect;
        cv::Size sz = full_img_sizes[i];
        LW_OUT << "sz: " << sz << std::endl;
        if (std::abs(compose_scale - 1) > 1e-1) {
          sz.width = cvRound(full_img_sizes[i].width * compose_scale);
          sz.height = cvRound(full_img_sizes[i].height * compose_scale);
        }
        LW_OUT << "sz: " << sz << std::endl;
        cv::Mat K;
        cameras[i].K().convertTo(K, CV_32F);
        const cv::Rect roi = warper->warpRoi(sz, K, cameras[i].R);
        corners[i] = roi.tl();
        sizes[i] = roi.size();
        LW_OUT << "corners: " << i << corners[i] << std::endl;
        LW_OUT << "size " << i << ": " << sizes[i] << std::endl;
      }
      // The corners are printed relative to the union of the first two images' rectangles; this
      // affects only the output lines.
      const cv::Point tl = (cv::Rect(corners[0], sizes[0]) | cv::Rect(corners[1], sizes[1])).tl();
      for (int i = 0; i < num_images; ++i) LW_OUT << "seam corner " << i << ": " << corners[i] - tl << std::endl;
    }
    if (std::abs(compose_scale - 1) > 1e-1) {
      LW_OUT << "Resize image by copose scale: " << compose_scale << std::endl;
      cv::resize(full_img, img, cv::Size(), compose_scale, compose_scale, cv::INTER_AREA);
    } else {
      img = full_img;
    }
    full_img.release();
    const cv::Size img_size = img.size();
    cv::Mat K;
    cameras[img_idx].K().convertTo(K, CV_32F);
    // img_idx is a position in the filtered order, matching cameras, corners and the compensator's
    // feed order.
    warper->warp(img, K, cameras[img_idx].R, cv::INTER_LINEAR, cv::BORDER_REFLECT, img_warped);
    mask.create(img_size, CV_8U);
    mask.setTo(cv::Scalar::all(255));
    warper->warp(mask, K, cameras[img_idx].R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, mask_warped);
    compensator->apply(img_idx, corners[img_idx], img_warped, mask_warped);
    // The image is converted to 16-bit signed, the form the blenders take for feeding.
    img_warped.convertTo(img_warped_s, CV_16S);
    img_warped.release();
    img.release();
    mask.release();

    // The seam mask from seam scale is dilated by one pixel, resized with nearest interpolation to
    // this image's compose-scale mask and combined with it, so each image contributes only inside
    // its own warped area and seam region.
    cv::dilate(masks_warped[img_idx], dilated_mask, cv::Mat());
    cv::resize(dilated_mask, seam_mask, mask_warped.size(), 0, 0, cv::INTER_NEAREST);
    mask_warped = seam_mask & mask_warped;

    // Created on the first image, when corners and sizes of all images already exist; resultRoi
    // gives the panorama size.
    if (!blender) {
      blender = offline::createBlender(s, cv::detail::resultRoi(corners, sizes).size());
      blender->prepare(corners, sizes);
    }
    blender->feed(img_warped_s, mask_warped, corners[img_idx]);
  }

  cv::Mat result, result_mask;
  // The blended result is 16-bit signed and is converted to 8-bit for the caller.
  blender->blend(result, result_mask);
  cv::Mat panorama;
  result.convertTo(panorama, CV_8U);
  // out_image is assigned only here, after blending completes.
  out_image = panorama;
  LW_OUT << "------------------- Frame: " << stamp << std::endl;
  LW_OUT << "Blending, time: " << secondsSince(t) << " sec" << std::endl;
  LW_OUT << "Finished, total time: " << secondsSince(app_start) << " sec" << std::endl;
  return true;
}

}  // namespace lumaweave
