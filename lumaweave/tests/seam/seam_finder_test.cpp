// The frame-to-frame seam finder: warm starts stay minimum cuts, the pair bookkeeping, the search
// budget paths and the refused inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>


#include <opencv2/imgproc.hpp>

#include "cuda/launch.cuh"
#include "lumaweave/gpu_seam_finder.hpp"
#include "support/scene.hpp"
#include "support/seam_fixture.hpp"

using cv::detail::CudaGraphCutSeamFinder;
using lumaweave::cuda::GpuMat;

namespace {

cv::Mat down(const GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// Two w-wide views of a photograph, the second brighter and offset by w - overlap.
struct Rig {
  std::vector<GpuMat> images, fg, masks;
  std::vector<cv::Point> corners;
};

Rig makeRig(int w, int h, int overlap, int shift = 0, int frames_of_fg = 0) {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(2 * w, h + 20));
  Rig r;
  const int x1 = w - overlap;
  cv::Mat a = scene(cv::Rect(shift, 0, w, h)).clone();
  cv::Mat b;
  scene(cv::Rect(x1 + shift, 3, w, h)).convertTo(b, -1, 1.15, 4);  // a little parallax and exposure
  r.images = {GpuMat(a), GpuMat(b)};
  cv::Mat f0 = cv::Mat::zeros(h, w, CV_8U), f1 = cv::Mat::zeros(h, w, CV_8U);
  if (frames_of_fg) cv::rectangle(f0, cv::Rect(w - overlap / 2 - 6, h / 3, 12, h / 3), 255, cv::FILLED);
  r.fg = {GpuMat(f0), GpuMat(f1)};
  r.masks = {GpuMat(h, w, CV_8U, cv::Scalar::all(255)), GpuMat(h, w, CV_8U, cv::Scalar::all(255))};
  r.corners = {cv::Point(0, 0), cv::Point(x1, 0)};
  return r;
}

GpuMat window32f(const cv::Mat& scene, cv::Rect r, double gain) {
  cv::Mat m;
  scene(r).convertTo(m, CV_32FC3, gain);
  return GpuMat(m);
}

GpuMat columns(int rows, int cols, int from, int to) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_32S);
  m.colRange(from, to).setTo(255);
  return GpuMat(m);
}

}  // namespace

TEST(SeamFinderGraph, WarmStartsStayMinimumCuts) {
  for (bool shuffle : {false, true}) {
    const bool was = lumaweave::cuda::detail::shuffleThreads();
    lumaweave::cuda::detail::setShuffleThreads(shuffle);
    const cv::Mat scene = lwtest::sceneImage(cv::Size(160, 120));
    const int W = 70, H = 45;
    lumaweave::CudaGCGraph graph;
    graph.init(W, H, 2, true);
    const GpuMat om1 = columns(H, W, 0, 60), om2 = columns(H, W, 10, W), zero(H, W, CV_32S, cv::Scalar::all(0));
    GpuMat labels;
    for (int frame = 0; frame < 5; ++frame) {
      const GpuMat img1 = window32f(scene, cv::Rect(frame * 3, frame, W, H), 1.0);
      const GpuMat img2 = window32f(scene, cv::Rect(frame * 3 + 2, frame + 1, W, H), 1.1);
      // The free band moves and the foreground changes from frame to frame.
      const GpuMat t1 = columns(H, W, 0, 20 + 4 * frame), t2 = columns(H, W, 35 + 2 * frame, W);
      cv::Mat fg = cv::Mat::zeros(H, W, CV_32S);
      fg(cv::Rect(25 + frame, 5, 6, 20)).setTo(200);
      const GpuMat fgG(fg);
      if (frame == 0)
        graph.setGraphWeightsColor(img1, img2, om1, om2, t1, t2, zero, zero, 5000, 800, true);
      else
        graph.updateLastResidualGraph(img1, img2, om1, om2, t1, t2, fgG, zero, 5000, 800);
      ASSERT_EQ(graph.maxflow(labels, t1, t2, 3, 1 << 30), 0);
      const seamtest::Grid caps = seamtest::capacitiesOf(graph);
      EXPECT_EQ(seamtest::cutCost(caps, down(labels)), seamtest::referenceMaxFlow(caps))
          << "frame " << frame << (shuffle ? " shuffled" : "");
      graph.updateEdgeCapacities();
    }
    lumaweave::cuda::detail::setShuffleThreads(was);
  }
}

TEST(SeamFinderGraph, TerminalSidesAndForeground) {
  // Pixels only the first image covers end on its side (non-zero), only the second's on the other;
  // a foreground blob is not cut.
  const int W = 48, H = 24;
  const cv::Mat scene = lwtest::sceneImage(cv::Size(120, 80));
  lumaweave::CudaGCGraph graph;
  graph.init(W, H, 2, true);
  const GpuMat om1 = columns(H, W, 0, 36), om2 = columns(H, W, 12, W);
  cv::Mat fg = cv::Mat::zeros(H, W, CV_32S);
  fg(cv::Rect(18, 0, 12, H)).setTo(255);
  GpuMat labels;
  graph.setGraphWeightsColor(window32f(scene, cv::Rect(0, 0, W, H), 1), window32f(scene, cv::Rect(5, 2, W, H), 1.2),
                             om1, om2, om1, om2, GpuMat(fg), GpuMat(H, W, CV_32S, cv::Scalar::all(0)), 100000, 20000,
                             true);
  ASSERT_EQ(graph.maxflow(labels, om1, om2, 2, 1 << 30), 0);
  const cv::Mat l = down(labels);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < 12; ++x) ASSERT_NE(l.at<int>(y, x), 0);
    for (int x = 36; x < W; ++x) ASSERT_EQ(l.at<int>(y, x), 0);
    for (int x = 18; x < 29; ++x) ASSERT_EQ(l.at<int>(y, x) != 0, l.at<int>(y, x + 1) != 0) << "cut through fg";
  }
}

TEST(SeamFinderGraph, SeamHoldPaysPerColumnFromThePreviousSeam) {
  // One colour in both images: every edge costs 1 without the hold, so what is added is the hold.
  const int W = 24, H = 6, hold = 3;
  const GpuMat img(H, W, CV_32FC3, cv::Scalar(90, 120, 60)), all(H, W, CV_32S, cv::Scalar::all(255)),
      zero(H, W, CV_32S, cv::Scalar::all(0));
  // Previous seam: column 8 in rows 0-2, 12 in rows 3-4, none in row 5.
  cv::Mat prev = cv::Mat::zeros(H, W, CV_32S);
  prev.rowRange(0, 3).colRange(0, 8).setTo(255);
  prev.rowRange(3, 5).colRange(0, 12).setTo(255);
  lumaweave::CudaGCGraph graph;
  graph.init(W, H, 2, true);
  graph.setSeamHold(hold);
  graph.setGraphWeightsColor(img, img, all, all, all, all, zero, zero, 1000, 500, true);
  const seamtest::Grid before = seamtest::capacitiesOf(graph);  // no seam recorded yet: no hold
  graph.updateSeam(GpuMat(prev), true);
  graph.setGraphWeightsColor(img, img, all, all, all, all, zero, zero, 1000, 500, true);
  const seamtest::Grid caps = seamtest::capacitiesOf(graph);
  const int seam[H] = {8, 8, 8, 12, 12, -1};
  auto rowDist = [&](int y, int b) { return seam[y] < 0 ? 0 : std::abs(b - seam[y]); };
  auto colDist = [&](int y0, int y1, int x) {  // distance to the columns the seam crossed between rows
    int lo = seam[y0] < 0 ? seam[y1] : seam[y0], hi = seam[y1] < 0 ? seam[y0] : seam[y1];
    if (lo > hi) std::swap(lo, hi);
    return x < lo ? lo - x : (x >= hi ? x - hi + 1 : 0);
  };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = caps.at(x, y);
      SCOPED_TRACE(cv::format("node (%d, %d)", x, y));
      if (x > 0) {
        EXPECT_EQ(caps.left[i], 1 + hold * rowDist(y, x));
      }
      if (x + 1 < W) {
        EXPECT_EQ(caps.right[i], 1 + hold * rowDist(y, x + 1));
      }
      if (y + 1 < H) {
        EXPECT_EQ(caps.down[i], 1 + hold * colDist(y, y + 1, x));
      }
      if (y > 0) {
        EXPECT_EQ(caps.up[i], 1 + hold * colDist(y - 1, y, x));
      }
      if (x > 0) {
        EXPECT_EQ(before.left[i], 1);
      }
      if (y > 0) {
        EXPECT_EQ(before.up[i], 1);
      }
    }
  // Something moving within reach of the seam frees its own row only: the rows around it keep the
  // hold. A faint change, or one beyond reach of the seam, frees nothing.
  cv::Mat fg = cv::Mat::zeros(H, W, CV_32S);
  fg.at<int>(1, 9) = lumaweave::CudaGCGraph::kMovingLevel;
  fg.at<int>(4, 12) = lumaweave::CudaGCGraph::kMovingLevel - 1;
  fg.at<int>(4, 20) = 255;
  graph.setSeamHold(hold, 1);
  graph.setGraphWeightsColor(img, img, all, all, all, all, GpuMat(fg), zero, 1000, 500, true);
  const seamtest::Grid freed = seamtest::capacitiesOf(graph);
  // (edges touching a foreground pixel carry its own cost and are left out)
  for (int x = 1; x < W; ++x) {
    SCOPED_TRACE(x);
    for (int y : {0, 2, 3}) EXPECT_EQ(freed.left[freed.at(x, y)], 1 + hold * rowDist(y, x));
    if (x != 9 && x != 10) {
      EXPECT_EQ(freed.left[freed.at(x, 1)], 1);
      EXPECT_EQ(freed.down[freed.at(x, 0)], 1);  // into a freed row
      EXPECT_EQ(freed.down[freed.at(x, 1)], 1);  // out of it
    }
    EXPECT_EQ(freed.down[freed.at(x, 2)], 1 + hold * colDist(2, 3, x));
    if (x != 12 && x != 13 && x != 20 && x != 21) {
      EXPECT_EQ(freed.left[freed.at(x, 4)], 1 + hold * rowDist(4, x));
      EXPECT_EQ(freed.down[freed.at(x, 3)], 1 + hold * colDist(3, 4, x));
    }
  }
  graph.setSeamHold(hold);
  EXPECT_THROW(graph.setSeamHold(-1), std::invalid_argument);
  EXPECT_THROW(graph.setSeamHold(lumaweave::CudaGCGraph::kMaxSeamHold + 1), std::invalid_argument);
  EXPECT_EQ(graph.seamHold(), hold);
}

TEST(SeamFinder, TemporalWeightHoldsTheSeamWhereNothingMovesAndYieldsToForeground) {
  // The same view in both cameras with fresh sensor noise every frame: many cuts cost nearly the
  // same, and only the hold keeps choosing the one the previous frame chose.
  const int w = 120, h = 60, overlap = 50, frames = 16, blobFrame = 12;
  const cv::Mat scene = lwtest::sceneImage(cv::Size(2 * w, h));
  auto seamOf = [&](const cv::Mat& m0) {
    std::vector<int> cols(std::size_t(h), -1);
    for (int y = 0; y < h; ++y)
      for (int x = w - overlap; x + 1 < w; ++x)
        if (m0.at<uchar>(y, x) && !m0.at<uchar>(y, x + 1)) cols[std::size_t(y)] = x + 1;
    return cols;
  };
  struct Run {
    double held = 0, steps = 0;
    std::vector<int> beforeBlob;
    cv::Mat lastMask;
  };
  auto run = [&](int weight) {
    CudaGraphCutSeamFinder finder(5, 0, 100000, true, 9, 23, 10000, 4.f, 10);
    finder.setTemporalWeight(weight);
    EXPECT_EQ(finder.temporalWeight(), weight);
    std::vector<GpuMat> masks = {GpuMat(h, w, CV_8U, cv::Scalar::all(255)), GpuMat(h, w, CV_8U, cv::Scalar::all(255))};
    const std::vector<cv::Point> corners = {cv::Point(0, 0), cv::Point(w - overlap, 0)};
    finder.setMasks(corners, masks);
    cv::RNG rng(7);
    Run r;
    std::vector<int> prev;
    std::vector<GpuMat> result(2);
    for (int f = 0; f < frames; ++f) {
      cv::Mat a = scene(cv::Rect(0, 0, w, h)).clone(), b = scene(cv::Rect(w - overlap, 0, w, h)).clone();
      for (cv::Mat* m : {&a, &b}) {
        cv::Mat noise(h, w, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 4);
        cv::Mat s;
        m->convertTo(s, CV_16SC3);
        s += noise;
        s.convertTo(*m, CV_8UC3);
      }
      cv::Mat f0 = cv::Mat::zeros(h, w, CV_8U), f1 = cv::Mat::zeros(h, w, CV_8U);
      if (f == blobFrame)  // someone steps onto the held seam: it must leave
        for (int y = 10; y < 50; ++y) {
          const int c = r.beforeBlob[std::size_t(y)];
          if (c < 0) continue;
          f0(cv::Rect(c - 2, y, 4, 1)).setTo(255);
          f1(cv::Rect(c - 2 - (w - overlap), y, 4, 1)).setTo(255);
        }
      finder.findNextFrame({GpuMat(a), GpuMat(b)}, {GpuMat(f0), GpuMat(f1)}, result);
      const cv::Mat m0 = down(result[0]);
      const std::vector<int> cols = seamOf(m0);
      if (f > 0 && f < blobFrame)
        for (int y = 0; y < h; ++y)
          if (cols[std::size_t(y)] >= 0 && prev[std::size_t(y)] >= 0)
            r.held += std::abs(cols[std::size_t(y)] - prev[std::size_t(y)]) <= 1, r.steps += 1;
      if (f == blobFrame - 1) r.beforeBlob = cols;
      if (f == blobFrame) r.lastMask = m0;
      prev = cols;
    }
    return r;
  };
  const Run off = run(0), on = run(8);
  std::printf("static rows held within 1 column: %.1f%% with the hold, %.1f%% without\n", 100 * on.held / on.steps,
              100 * off.held / off.steps);
  ASSERT_GT(on.steps, 0);
  EXPECT_GE(on.held / on.steps, 0.95);
  EXPECT_GE(on.held / on.steps, off.held / off.steps);
  // The frame with a blob over the held seam: no row cuts through it.
  int crossed = 0;
  for (int y = 10; y < 50; ++y) {
    const int c = on.beforeBlob[std::size_t(y)];
    if (c < 0) continue;
    for (int x = c - 2; x + 1 < c + 2; ++x)
      crossed += (on.lastMask.at<uchar>(y, x) != 0) != (on.lastMask.at<uchar>(y, x + 1) != 0);
  }
  EXPECT_EQ(crossed, 0);
}

TEST(SeamFinder, WindowWidthLimits) {
  CudaGraphCutSeamFinder finder(10, cv::detail::GraphCutSeamFinderBase::COST_COLOR, 100000, true, 9, 23, 10000, 0.5f, 10);
  EXPECT_EQ(finder.windowWidth(0.0, 200), 18);
  EXPECT_EQ(finder.windowWidth(0.5, 200), 32);
  EXPECT_EQ(finder.windowWidth(2.0, 200), 46);
}

TEST(SeamFinder, RefusedInputs) {
  using Finder = CudaGraphCutSeamFinder;
  EXPECT_THROW(Finder(0, 0, 100000, true, 9, 23, 10000, 0.5f, 10), std::invalid_argument);
  Finder finder(10, 0, 100000, true, 9, 23, 10000, 0.5f, 10);
  EXPECT_THROW(finder.setTemporalWeight(-1), std::invalid_argument);
  EXPECT_THROW(finder.setTemporalWeight(lumaweave::CudaGCGraph::kMaxSeamHold + 1), std::invalid_argument);
  EXPECT_EQ(finder.temporalWeight(), 0);
  std::vector<cv::UMat> u;
  std::vector<cv::Point> c;
  try {
    finder.find(u, c, u);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GPUGraphCut expects GpuMats for src and masks. For UMat use GraphCutSeamFinder.");
  }
  Rig rig = makeRig(80, 40, 30);
  finder.setMasks(rig.corners, rig.masks);
  std::vector<GpuMat> result(2);
  try {
    finder.findNextFrame({rig.images[0]}, {rig.fg[0]}, result);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "CudaGraphCutSeamFinder::findNextFrame expects as many images as masks were given to "
                 "CudaGraphCutSeamFinder::setMasks.");
  }
  std::vector<GpuMat> short_result(1);
  EXPECT_THROW(finder.findNextFrame(rig.images, rig.fg, short_result), std::invalid_argument);
  EXPECT_TRUE(short_result[0].empty());
  EXPECT_THROW(finder.findNextFrame(rig.images, {rig.images[0], rig.images[1]}, result), std::invalid_argument);
  EXPECT_EQ(finder.frameNumber(0, 1), 0);  // nothing was solved
  Finder grad(10, cv::detail::GraphCutSeamFinderBase::COST_COLOR_GRAD, 100000, true, 9, 23, 10000, 0.5f, 10);
  grad.setMasks(rig.corners, rig.masks);
  try {
    grad.findNextFrame(rig.images, rig.fg, result);
    FAIL();
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsBadArg);
    EXPECT_NE(e.err.find("unsupported pixel similarity measure"), std::string::npos);
  }
}

TEST(SeamFinder, DisjointImagesAreLeftAlone) {
  CudaGraphCutSeamFinder finder(10, 0, 100000, true, 9, 23, 10000, 0.5f, 10);
  Rig rig = makeRig(60, 30, 20);
  rig.corners[1] = cv::Point(500, 0);
  finder.setMasks(rig.corners, rig.masks);
  EXPECT_EQ(finder.graph(0, 1).d_excess_flow, nullptr);
  std::vector<GpuMat> result = {GpuMat(2, 2, CV_8U, cv::Scalar::all(9)), GpuMat()};
  finder.findNextFrame(rig.images, rig.fg, result);
  EXPECT_EQ(result[0].size(), cv::Size(2, 2));
  EXPECT_TRUE(result[1].empty());
}

TEST(SeamFinder, FollowsTheSeamAndCutsEveryOverlapPixelOnce) {
  CudaGraphCutSeamFinder finder(5, 0, 100000, true, 9, 23, 10000, 4.f, 10);
  Rig rig = makeRig(120, 60, 50);
  finder.setMasks(rig.corners, rig.masks);
  std::vector<GpuMat> result(2);
  cv::Mat first0;
  for (int frame = 0; frame < 14; ++frame) {  // passes the rebuild at the 12th solve
    Rig f = makeRig(120, 60, 50, frame % 3, frame);
    finder.findNextFrame(f.images, frame == 0 ? f.fg : f.fg, result);
    const cv::Mat m0 = down(result[0]), m1 = down(result[1]);
    ASSERT_EQ(m0.type(), CV_8U);
    // Over the overlap exactly one image keeps each pixel; outside it each keeps its own.
    for (int y = 0; y < 60; ++y)
      for (int x = 70; x < 120; ++x) ASSERT_EQ((m0.at<uchar>(y, x) != 0) + (m1.at<uchar>(y, x - 70) != 0), 1);
    EXPECT_EQ(cv::countNonZero(m0.colRange(0, 70)), 70 * 60);
    EXPECT_EQ(finder.forceRestart(0, 1), 0);
    if (frame == 0) first0 = m0;
  }
  EXPECT_EQ(finder.frameNumber(0, 1), 14);
  // The first solve ignores foreground: the same frame with and without gives the same cut.
  CudaGraphCutSeamFinder again(5, 0, 100000, true, 9, 23, 10000, 4.f, 10);
  Rig f = makeRig(120, 60, 50, 0, 1);
  again.setMasks(f.corners, f.masks);
  again.findNextFrame(f.images, f.fg, result);
  EXPECT_EQ(cv::norm(down(result[0]), first0, cv::NORM_INF), 0);
}

TEST(SeamFinder, BudgetOverrunKeepsThePreviousDecision) {
  // A budget of 0 levels is always exceeded: the overlap keeps the previous decision (on the
  // first solve: the first image), and the pair restarts.
  CudaGraphCutSeamFinder finder(5, 0, 100000, true, 9, 23, 10000, 0.f, 10);
  Rig rig = makeRig(100, 40, 40);
  finder.setMasks(rig.corners, rig.masks);
  std::vector<GpuMat> result(2);
  for (int frame = 0; frame < 2; ++frame) {
    finder.findNextFrame(rig.images, rig.fg, result);
    EXPECT_EQ(finder.forceRestart(0, 1), 1);
    EXPECT_EQ(cv::countNonZero(down(result[0])), 100 * 40);
    EXPECT_EQ(cv::countNonZero(down(result[1]).colRange(0, 40)), 0);
  }
  // Without following the seam, an overrun keeps the pair's previous result. A frame whose cut lies
  // deep on the first image's side needs more search levels than an easy one; the budget is set
  // between the two.
  Rig easy = makeRig(100, 40, 40), hard = makeRig(100, 40, 40);
  cv::Mat dark = down(hard.images[1]), light = down(easy.images[1]);
  dark.colRange(0, 38).setTo(cv::Scalar::all(0));  // the cut moves right, away from the sink side
  light.colRange(1, 40).setTo(cv::Scalar::all(0));  // the cut stays left
  hard.images[1] = GpuMat(dark);
  easy.images[1] = GpuMat(light);
  int levels[2];
  for (int k = 0; k < 2; ++k) {
    CudaGraphCutSeamFinder probe(5, 0, 100000, false, 9, 23, 10000, 10.f, 10);
    Rig& r = k ? hard : easy;
    probe.setMasks(r.corners, r.masks);
    probe.findNextFrame(r.images, r.fg, result);
    levels[k] = probe.graph(0, 1).lastSolve().bfsLevels;
  }
  const int area = 60 * 60, per = (levels[0] + levels[1]) / 12;  // budget 6 * per lies between the two
  ASSERT_TRUE(levels[0] < 6 * per && levels[1] >= 6 * per) << "the hard frame no longer needs more levels: " << levels[0] << " vs " << levels[1];
  CudaGraphCutSeamFinder fresh(5, 0, 100000, false, 9, 23, 10000, (float(per) + 0.5f) / float(area), 10);
  fresh.setMasks(easy.corners, easy.masks);
  fresh.findNextFrame(easy.images, easy.fg, result);
  ASSERT_EQ(fresh.forceRestart(0, 1), 0);
  const cv::Mat before0 = down(result[0]), before1 = down(result[1]);
  fresh.findNextFrame(hard.images, hard.fg, result);
  EXPECT_EQ(fresh.forceRestart(0, 1), 1);
  EXPECT_EQ(cv::norm(down(result[0]), before0, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(down(result[1]), before1, cv::NORM_INF), 0);
}

TEST(SeamFinder, EveryPairStartsWithItsOwnFirstSolve) {
  // Three images in a row: pairs (0,1) and (1,2) overlap. The second pair's first solve must be a
  // first solve, equal to what a finder of those two images alone finds.
  const cv::Mat scene = lwtest::sceneImage(cv::Size(260, 60));
  std::vector<GpuMat> images, fg, masks;
  std::vector<cv::Point> corners;
  for (int i = 0; i < 3; ++i) {
    cv::Mat v;
    scene(cv::Rect(i * 70, 0, 100, 50)).convertTo(v, -1, 1.0 + 0.1 * i, 0);
    images.emplace_back(v);
    fg.emplace_back(50, 100, CV_8U, cv::Scalar::all(0));
    masks.emplace_back(50, 100, CV_8U, cv::Scalar::all(255));
    corners.emplace_back(i * 70, 0);
  }
  CudaGraphCutSeamFinder three(5, 0, 100000, true, 9, 23, 10000, 4.f, 10);
  three.setMasks(corners, masks);
  std::vector<GpuMat> result(3);
  three.findNextFrame(images, fg, result);
  EXPECT_EQ(three.frameNumber(0, 1), 1);
  EXPECT_EQ(three.frameNumber(1, 2), 1);
  EXPECT_EQ(three.frameNumber(0, 2), 0);

  CudaGraphCutSeamFinder two(5, 0, 100000, true, 9, 23, 10000, 4.f, 10);
  std::vector<GpuMat> m2 = {masks[1], masks[2]}, i2 = {images[1], images[2]}, f2 = {fg[1], fg[2]}, r2(2);
  two.setMasks({corners[1], corners[2]}, m2);
  two.findNextFrame(i2, f2, r2);
  EXPECT_EQ(cv::norm(down(result[2]), down(r2[1]), cv::NORM_INF), 0);
  // A second setMasks starts over and releases the old graphs.
  three.setMasks(corners, masks);
  EXPECT_EQ(three.frameNumber(0, 1), 0);
}

TEST(SeamFinder, ZeroSeamWindowKeepsThePreviousSeam) {
  // A band of width 0 measures no activity (no 0/0) and frees only the seam column itself.
  CudaGraphCutSeamFinder finder(5, 0, 100000, true, 0, 0, 10000, 4.f, 10);
  std::vector<GpuMat> result(2);
  Rig rig = makeRig(100, 40, 40);
  finder.setMasks(rig.corners, rig.masks);
  for (int frame = 0; frame < 3; ++frame) {
    Rig f = makeRig(100, 40, 40, frame, 1);
    finder.findNextFrame(f.images, f.fg, result);
    const cv::Mat m0 = down(result[0]), m1 = down(result[1]);
    for (int y = 0; y < 40; ++y)
      for (int x = 60; x < 100; ++x) ASSERT_EQ((m0.at<uchar>(y, x) != 0) + (m1.at<uchar>(y, x - 60) != 0), 1);
  }
  EXPECT_EQ(finder.frameNumber(0, 1), 3);
}
