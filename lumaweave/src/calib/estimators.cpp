// Pair table, spanning tree, focal estimation and the two estimators.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>

#include <opencv2/stitching/detail/autocalib.hpp>

#include "calib/table_checks.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace {

// Elapsed seconds since tick count t.
double secondsSince(int64 t) { return double(cv::getTickCount() - t) / cv::getTickFrequency(); }

cv::Mat cameraMatrix(const cv::detail::CameraParams& camera) {
  cv::Mat_<double> K = cv::Mat::eye(3, 3, CV_64F);
  K(0, 0) = camera.focal;
  // The y focal is focal × aspect. The principal point is taken as stored;
  // HomographyBasedEstimator shifts it relative to the image centre before the walk.
  K(1, 1) = camera.focal * camera.aspect;
  K(0, 2) = camera.ppx;
  K(1, 2) = camera.ppy;
  return K;
}

// Cameras may come with single-precision rotations; the products along the tree are in double.
cv::Mat asDouble(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  return d;
}

}  // namespace

void CalcRotation::operator()(const cv::detail::GraphEdge& edge) {
  const int pair_idx = edge.from * num_images + edge.to;
  const cv::Mat K_from = cameraMatrix(cameras[edge.from]);
  const cv::Mat K_to = cameraMatrix(cameras[edge.to]);
  // The relative rotation is K_from⁻¹ · H⁻¹ · K_to, chained onto the parent's rotation. This needs
  // the parent's R set first, which a breadth-first walk from the tree centre guarantees. The
  // centre keeps the R it came with.
  const cv::Mat R = K_from.inv() * asDouble(pairwise_matches[pair_idx].H).inv() * K_to;
  cameras[edge.to].R = asDouble(cameras[edge.from].R) * R;
}

void CalcAffineTransform::operator()(const cv::detail::GraphEdge& edge) {
  const int pair_idx = edge.from * num_images + edge.to;
  // Affine cameras compose the same way: the parent's transform times the pair's H.
  cameras[edge.to].R = asDouble(cameras[edge.from].R) * asDouble(pairwise_matches[pair_idx].H);
}

void pairMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches,
                 std::vector<MatchesInfo>& pairwise_matches) {
  const int num_images = int(features.size());
  CV_Assert(num_images == 2);
  pairwise_matches.clear();
  // Row-major 2x2 table: entry 1 holds 0 → 1 and entry 2 holds 1 → 0; the diagonal entries stay
  // default.
  pairwise_matches.resize(std::size_t(num_images * num_images));

  LW_OUT << "pairwise_matches " << 1 << " : " << 0 << " -> " << 1 << std::endl;
  MatchesInfo& forward = pairwise_matches[1];
  forward = matches;
  forward.src_img_idx = 0;
  forward.dst_img_idx = 1;

  LW_OUT << "pairwise_matches " << 2 << " : " << 1 << " -> " << 0 << std::endl;
  MatchesInfo& backward = pairwise_matches[2];
  backward = forward;
  backward.src_img_idx = 1;
  backward.dst_img_idx = 0;
  // The reverse pair uses the inverse homography, and query and train are swapped so queryIdx
  // again indexes the source image's keypoints.
  if (!backward.H.empty()) backward.H = backward.H.inv();
  for (cv::DMatch& m : backward.matches) std::swap(m.queryIdx, m.trainIdx);
}

void findMaxSpanningTree(int num_images, const std::vector<MatchesInfo>& pairwise_matches,
                         cv::detail::Graph& span_tree, std::vector<int>& centers) {
  CV_Assert(num_images >= 0 && pairwise_matches.size() >= std::size_t(num_images) * std::size_t(num_images));
  std::vector<cv::detail::GraphEdge> edges;
  for (int i = 0; i < num_images; ++i) {
    for (int j = 0; j < num_images; ++j) {
      const MatchesInfo& m = pairwise_matches[std::size_t(i * num_images + j)];
      // Pairs without a homography add no edge; an edge's weight is its inlier count.
      if (m.H.empty()) continue;
      edges.push_back(cv::detail::GraphEdge(i, j, float(m.num_inliers)));
    }
  }
  // Sorting in descending order makes Kruskal build a maximum-weight spanning tree.
  std::sort(edges.begin(), edges.end(), std::greater<cv::detail::GraphEdge>());

  // Kruskal on the heaviest edges first.
  cv::detail::DisjointSets comps(num_images);
  span_tree.create(num_images);
  std::vector<int> degree(std::size_t(num_images), 0);
  for (const cv::detail::GraphEdge& e : edges) {
    const int comp1 = comps.findSetByElem(e.from);
    const int comp2 = comps.findSetByElem(e.to);
    // An edge whose endpoints are already in one component would close a cycle, so it is skipped.
    if (comp1 == comp2) continue;
    comps.mergeSets(comp1, comp2);
    span_tree.addEdge(e.from, e.to, e.weight);
    // The tree is stored in both directions so walks can start from any vertex.
    span_tree.addEdge(e.to, e.from, e.weight);
    ++degree[std::size_t(e.from)];
    ++degree[std::size_t(e.to)];
  }

  // Centres: the vertices whose farthest leaf is nearest.
  std::vector<int> max_dists(std::size_t(num_images), 0);
  // Only degree-1 vertices are walked from, and each vertex keeps its largest distance to any
  // leaf. For example, in the chain 0-1-2 the maxima are [2, 1, 2], so 1 is the only centre; two
  // joined images give [1, 1] and both are centres.
  for (int leaf = 0; leaf < num_images; ++leaf) {
    if (degree[std::size_t(leaf)] != 1) continue;
    std::vector<int> dists(std::size_t(num_images), 0);
    span_tree.walkBreadthFirst(leaf, IncDistance(dists));
    for (std::size_t i = 0; i < dists.size(); ++i) max_dists[i] = std::max(max_dists[i], dists[i]);
  }
  centers.clear();
  if (!max_dists.empty()) {
    const int min_max_dist = *std::min_element(max_dists.begin(), max_dists.end());
    for (int i = 0; i < num_images; ++i)
      if (max_dists[std::size_t(i)] == min_max_dist) centers.push_back(i);
  }
  // A spanning tree has one or two centres; more means the tree is disconnected.
  CV_Assert(centers.size() > 0 && centers.size() <= 2);
}

bool estimateFocal(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                   std::vector<double>& focals) {
  const int num_images = int(features.size());
  CV_Assert(pairwise_matches.size() >= std::size_t(num_images) * std::size_t(num_images));
  focals.resize(std::size_t(num_images));

  std::vector<double> all_focals;
  for (int i = 0; i < num_images; ++i) {
    for (int j = 0; j < num_images; ++j) {
      const MatchesInfo& m = pairwise_matches[std::size_t(i * num_images + j)];
      if (m.H.empty()) continue;
      double f0 = 0, f1 = 0;
      bool f0_ok = false, f1_ok = false;
      cv::detail::focalsFromHomography(m.H, f0, f1, f0_ok, f1_ok);
      // Only pairs where both focals are recovered count, each contributing the geometric mean of
      // the two.
      if (f0_ok && f1_ok) all_focals.push_back(std::sqrt(f0 * f1));
    }
  }

  // Also fall back when nothing was collected at all: a single image would otherwise take the
  // median of an empty list.
  if (all_focals.empty() || int(all_focals.size()) < num_images - 1) {
    LW_OUT << "Can't estimate focal length, will use naive approach" << std::endl;
    // The fallback gives every camera the mean of width + height; for example, two 1920x1080
    // images get 3000 each.
    double focals_sum = 0;
    for (const ImageFeatures& f : features) focals_sum += f.img_size.width + f.img_size.height;
    for (double& focal : focals) focal = focals_sum / num_images;
    return false;
  }

  std::sort(all_focals.begin(), all_focals.end());
  const std::size_t n = all_focals.size();
  // Median of the collected focals; for example, [700, 800, 900, 1000] gives 850.
  const double median = n % 2 == 1 ? all_focals[n / 2] : (all_focals[n / 2 - 1] + all_focals[n / 2]) * 0.5;
  for (double& focal : focals) focal = median;
  return true;
}

bool HomographyBasedEstimator::estimate(const std::vector<ImageFeatures>& features,
                                        const std::vector<MatchesInfo>& pairwise_matches,
                                        std::vector<cv::detail::CameraParams>& cameras) {
  LW_OUT << "Rotations estimation" << std::endl;
  const int64 t = cv::getTickCount();
  const int num_images = int(features.size());
  calibcheck::checkTable(features, pairwise_matches);
  // Given focals require one camera per image and at least one image.
  if (is_focals_estimated_) CV_Assert(cameras.size() == features.size() && num_images > 0);

  if (is_focals_estimated_) {
    // Work with principal points relative to the image centre, as the homographies do.
    for (int i = 0; i < num_images; ++i) {
      cameras[std::size_t(i)].ppx -= 0.5 * features[std::size_t(i)].img_size.width;
      cameras[std::size_t(i)].ppy -= 0.5 * features[std::size_t(i)].img_size.height;
    }
  } else {
    std::vector<double> focals;
    if (!estimateFocal(features, pairwise_matches, focals)) {
      LW_OUT << "Failed estimate focal" << std::endl;
      return false;
    }
    // Cameras start fresh and only the focal is set. The principal points are moved by half the
    // image size after the walk.
    cameras.assign(std::size_t(num_images), cv::detail::CameraParams());
    for (int i = 0; i < num_images; ++i) cameras[std::size_t(i)].focal = focals[std::size_t(i)];
  }

  cv::detail::Graph span_tree;
  std::vector<int> span_tree_centers;
  findMaxSpanningTree(num_images, pairwise_matches, span_tree, span_tree_centers);
  // The walk starts from the first centre, so that camera is the reference for all the others.
  span_tree.walkBreadthFirst(span_tree_centers[0], CalcRotation(num_images, pairwise_matches, cameras));

  // This restores absolute principal points, undoing the centre-relative shift made above.
  for (int i = 0; i < num_images; ++i) {
    cameras[std::size_t(i)].ppx += 0.5 * features[std::size_t(i)].img_size.width;
    cameras[std::size_t(i)].ppy += 0.5 * features[std::size_t(i)].img_size.height;
  }

  LW_OUT << "Rotations estimation, time: " << secondsSince(t) << " sec" << std::endl;
  return true;
}

bool AffineBasedEstimator::estimate(const std::vector<ImageFeatures>& features,
                                    const std::vector<MatchesInfo>& pairwise_matches,
                                    std::vector<cv::detail::CameraParams>& cameras) {
  const int num_images = int(features.size());
  calibcheck::checkTable(features, pairwise_matches);
  // Existing cameras are discarded. The walk from the centre composes each camera's transform from
  // its parent's, and the function always reports success.
  cameras.assign(std::size_t(num_images), cv::detail::CameraParams());

  cv::detail::Graph span_tree;
  std::vector<int> span_tree_centers;
  findMaxSpanningTree(num_images, pairwise_matches, span_tree, span_tree_centers);
  span_tree.walkBreadthFirst(span_tree_centers[0], CalcAffineTransform(num_images, pairwise_matches, cameras));
  return true;
}

}  // namespace lumaweave
