// Quality of the live stitcher's modes on video: a rig rendered from vtest.avi (people walking
// through the overlap), its right camera exposed 1.3 times brighter, against the panorama seen
// directly from the scene. Per mode: PSNR over the covered area and over the overlap band, the
// brightness step the stitch adds across the seam (mean, and mean size), the share of seam rows
// that cut through a person and through the part of a person that moved since the last frame, and
// how still the seam holds where nothing moves: in rows with no person within 32 pixels of the seam in
// this frame or the last, the share of frame steps in which it moves at most 1 pixel, and its mean
// movement. The seamless mode runs once more without the seam hold ("seamFindTemporal": 0).
// LW_STUDY_FRAMES sets the number of frames (default 20); LW_STUDY_DUMP=<folder> writes every
// mode's output of every frame there as PNG, so that two builds can be compared pixel by pixel;
// LW_STUDY_HOLD=<n> gives the two seamless modes "seamFindTemporal": n.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_warpers.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using namespace lumaweave;

namespace {

struct Mode {
  const char* name;
  const char* keys;
};

const Mode kModes[] = {
    {"hard cut", ""},
    {"fused", "\"fused_warping\": true"},
    {"seamless",
     "\"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, \"expos_comp_interval\": 25, "
     "\"expos_comp_nr_feeds\": 1, \"expos_comp_nr_filter\": 2, \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.25, "
     "\"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", \"num_bands\": 4, "
     "\"seamFindMargin\": 160"},
    {"fused+seamless",
     "\"fused_warping\": true, \"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, "
     "\"expos_comp_interval\": 25, \"expos_comp_nr_feeds\": 1, \"expos_comp_nr_filter\": 2, \"seam_find_mode\": "
     "\"gc_color\", \"seamFindScale\": 0.25, \"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, "
     "\"blending_mode\": \"multiband\", \"num_bands\": 4, \"seamFindMargin\": 160"},
    {"seamless, no hold",
     "\"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, \"expos_comp_interval\": 25, "
     "\"expos_comp_nr_feeds\": 1, \"expos_comp_nr_filter\": 2, \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.25, "
     "\"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", \"num_bands\": 4, "
     "\"seamFindMargin\": 160, \"seamFindTemporal\": 0"},
};

struct Totals {
  double se_covered = 0, n_covered = 0, se_overlap = 0, n_overlap = 0;
  double step = 0, abs_step = 0, step_rows = 0;
  double fg_cut = 0, fg_rows = 0, moving_cut = 0;
  double static_steps = 0, static_held = 0, static_move = 0;
  std::vector<int> last_seam;  // per output row, -1 where the seam was not measured
};

// Whether row y has foreground within reach pixels of column c.
bool movingNear(const cv::Mat& fg, int y, int c, int reach) {
  const int x0 = std::max(0, c - reach), x1 = std::min(fg.cols, c + reach + 1);
  return cv::countNonZero(fg.row(y).colRange(x0, x1)) > 0;
}

double psnr(double se, double n) { return 10 * std::log10(255.0 * 255.0 / std::max(se / std::max(n, 1.0), 1e-12)); }

void addSquaredError(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask, double& se, double& n) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_32F);
  d = d.mul(d);
  cv::Mat masked;
  d.copyTo(masked, mask);
  const cv::Scalar s = cv::sum(masked);
  se += s[0] + s[1] + s[2];
  n += 3.0 * cv::countNonZero(mask);
}

// Per-pixel median of frames spread over the video: the scene without the people.
cv::Mat background(cv::VideoCapture& video, int samples) {
  const int total = int(video.get(cv::CAP_PROP_FRAME_COUNT));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < samples; ++i) {
    video.set(cv::CAP_PROP_POS_FRAMES, double(i) * total / samples);
    cv::Mat f;
    if (video.read(f)) frames.push_back(f);
  }
  cv::Mat bg(frames[0].size(), CV_8UC3);
  std::vector<uchar> v(frames.size());
  for (int y = 0; y < bg.rows; ++y)
    for (int x = 0; x < bg.cols * 3; ++x) {
      for (size_t k = 0; k < frames.size(); ++k) v[k] = frames[k].ptr<uchar>(y)[x];
      std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
      bg.ptr<uchar>(y)[x] = v[v.size() / 2];
    }
  video.set(cv::CAP_PROP_POS_FRAMES, 0);
  return bg;
}

}  // namespace

TEST(SeamlessQuality, OnVideoWithAnExposureStepAndPeopleCrossing) {
  const char* env = std::getenv("LW_STUDY_FRAMES");
  const int frames = env ? std::max(1, std::atoi(env)) : 20;
  const char* dump = std::getenv("LW_STUDY_DUMP");
  lwtest::Watchdog watchdog(std::chrono::seconds(60 + 30 * frames), "seamless quality");
  cv::VideoCapture video(std::string(LUMAWEAVE_OPENCV_DATA) + "/vtest.avi");
  ASSERT_TRUE(video.isOpened());
  const cv::Mat bg = background(video, 15);

  lwrig::RigSetup setup;
  setup.frame_size = cv::Size(640, 360);
  const lwrig::Rig rig(setup);
  const lwtest::RigFiles files = lwtest::writeRig(rig, "seamless_quality");
  const std::string base = lwtest::settingsJson(files.info_path, files.params_path);
  auto settingsOf = [&](const Mode& m) {
    std::string s = base;
    if (*m.keys) s.insert(s.size() - 1, std::string(", ") + m.keys);
    const char* hold = std::getenv("LW_STUDY_HOLD");
    if (hold && *hold && (&m == &kModes[2] || &m == &kModes[3]))
      s.insert(s.size() - 1, std::string(", \"seamFindTemporal\": ") + hold);
    return s;
  };
  std::vector<std::unique_ptr<LiveStitcher>> stitchers;
  for (const Mode& m : kModes) {
    stitchers.push_back(std::make_unique<LiveStitcher>(LiveStitcher::Settings(settingsOf(m))));
    stitchers.back()->prepare(setup.frame_size, false);
  }
  // Geometry shared by every mode: the covered area, the overlap band, the hard cut's column,
  // where the output starts in the projected plane.
  LiveStitcher& hard = *stitchers[0];
  const cv::Size out_size = hard.output_size();
  cv::Mat covered, from_right;
  {
    cuda::GpuMat o;
    std::vector<cv::Mat> bw{cv::Mat(setup.frame_size, CV_8UC3, cv::Scalar(255, 0, 0)),
                            cv::Mat(setup.frame_size, CV_8UC3, cv::Scalar(0, 0, 255))};
    ASSERT_TRUE(hard.process(lwtest::upload(bw), o));
    std::vector<cv::Mat> ch;
    cv::split(lwtest::download(o), ch);
    cv::erode((ch[0] == 255) | (ch[2] == 255), covered, cv::Mat(), cv::Point(-1, -1), 3);
    from_right = ch[2] == 255;
  }
  LiveStitcher whole{LiveStitcher::Settings(
      base.substr(0, base.size() - 1) + ", \"seamless\": true, \"blending_mode\": \"multiband\", \"seamFindMargin\": -1}")};
  whole.prepare(setup.frame_size, false);
  const cv::Rect overlap = whole.blended_rect();
  ASSERT_FALSE(overlap.empty());
  cv::Mat overlap_mask = cv::Mat::zeros(out_size, CV_8UC1);
  overlap_mask(overlap).setTo(255);
  overlap_mask &= covered;
  const float scale = float((rig.cameras()[0].focal + rig.cameras()[1].focal) / 2);
  cv::Rect project;
  for (const auto& cam : rig.cameras()) {
    SphericalWarper w(scale);
    cv::Mat K;
    cam.K().convertTo(K, CV_32F);
    const cv::Rect r = w.prepare(setup.frame_size, K, cam.R);
    project = project.empty() ? r : (project | r);
  }

  std::vector<Totals> totals(std::size(kModes));
  cv::Mat last_fg, last_scene_gray;
  for (int f = 0; f < frames; ++f) {
    cv::Mat scene;
    ASSERT_TRUE(video.read(scene));
    std::vector<cv::Mat> views;
    rig.render(scene, views);
    views[1].convertTo(views[1], CV_8U, 1.3);
    const auto in = lwtest::upload(views);
    const cv::Mat truth = rig.panorama(scene, "spherical", scale, cv::Rect(project.tl(), out_size));
    cv::Mat truth_gray;
    cv::cvtColor(truth, truth_gray, cv::COLOR_BGR2GRAY);
    cv::Mat fg_scene, fg3, fg;
    cv::absdiff(scene, bg, fg_scene);
    cv::cvtColor(fg_scene, fg_scene, cv::COLOR_BGR2GRAY);
    cv::dilate(fg_scene > 40, fg_scene, cv::Mat(), cv::Point(-1, -1), 2);
    cv::cvtColor(fg_scene, fg3, cv::COLOR_GRAY2BGR);
    cv::cvtColor(rig.panorama(fg3, "spherical", scale, cv::Rect(project.tl(), out_size)), fg, cv::COLOR_BGR2GRAY);
    fg = fg > 127;
    // People where they move: the part of the person mask that changed since the last frame.
    cv::Mat scene_gray, moving = cv::Mat::zeros(out_size, CV_8UC1);
    cv::cvtColor(scene, scene_gray, cv::COLOR_BGR2GRAY);
    if (!last_scene_gray.empty()) {
      cv::Mat changed, changed3;
      cv::absdiff(scene_gray, last_scene_gray, changed);
      cv::dilate(changed > 20, changed, cv::Mat(), cv::Point(-1, -1), 2);
      cv::cvtColor(changed, changed3, cv::COLOR_GRAY2BGR);
      cv::cvtColor(rig.panorama(changed3, "spherical", scale, cv::Rect(project.tl(), out_size)), moving,
                   cv::COLOR_BGR2GRAY);
      moving = (moving > 127) & fg;
    }
    last_scene_gray = scene_gray;

    for (size_t m = 0; m < std::size(kModes); ++m) {
      cuda::GpuMat o;
      ASSERT_TRUE(stitchers[m]->process(in, o));
      const cv::Mat out = lwtest::download(o);
      if (dump && *dump) cv::imwrite(cv::format("%s/mode%zu_frame%03d.png", dump, m, f), out);
      Totals& t = totals[m];
      addSquaredError(out, truth, covered, t.se_covered, t.n_covered);
      addSquaredError(out, truth, overlap_mask, t.se_overlap, t.n_overlap);
      // The seam's column per row of the overlap: where camera 1's pixels start.
      cv::Mat right_of_seam;
      const cv::Rect b = stitchers[m]->blended_rect();
      if (b.empty()) {
        right_of_seam = from_right;
      } else {
        right_of_seam = from_right.clone();
        cv::Mat(lwtest::download(stitchers[m]->seam_masks()[1]) != 0).copyTo(right_of_seam(b));
      }
      cv::Mat gray;
      cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
      std::vector<int> seam(size_t(out_size.height), -1);
      for (int y = overlap.y; y < overlap.br().y; ++y) {
        int c = overlap.x;
        while (c < overlap.br().x && !right_of_seam.at<uchar>(y, c)) ++c;
        if (c - 5 < overlap.x || c + 5 > overlap.br().x || !covered.at<uchar>(y, c - 5) || !covered.at<uchar>(y, c + 4))
          continue;
        seam[size_t(y)] = c;
        const int was = t.last_seam.empty() ? -1 : t.last_seam[size_t(y)];
        if (was >= 0 && !movingNear(fg, y, c, 32) && !movingNear(last_fg, y, was, 32)) {
          t.static_steps += 1;
          t.static_held += std::abs(c - was) <= 1 ? 1 : 0;
          t.static_move += std::abs(c - was);
        }
        // The step the stitch adds across the seam: the scene's own step there taken away, so a
        // seam that holds still on an edge of the scene is not charged for the edge.
        double step = 0;
        for (int k = 1; k <= 4; ++k)
          step += double(gray.at<uchar>(y, c + k - 1)) - gray.at<uchar>(y, c - k) -
                  (double(truth_gray.at<uchar>(y, c + k - 1)) - truth_gray.at<uchar>(y, c - k));
        t.step += step / 4;
        t.abs_step += std::abs(step) / 4;
        t.step_rows += 1;
        t.fg_rows += 1;
        t.fg_cut += fg.at<uchar>(y, c) ? 1 : 0;
        t.moving_cut += moving.at<uchar>(y, c) ? 1 : 0;
      }
      t.last_seam = seam;
    }
    last_fg = fg;
  }
  std::printf("%d frames, %dx%d rig, camera 1 exposed x1.3, people from vtest.avi crossing the overlap\n", frames,
              setup.frame_size.width, setup.frame_size.height);
  std::printf("%-18s %14s %14s %16s %16s %18s %18s %18s %18s\n", "mode", "PSNR covered", "PSNR overlap", "step at seam",
              "|step| at seam", "seam rows on people", "on moving people", "static rows held", "static movement");
  const auto held = [&](size_t m) { return totals[m].static_held / std::max(1.0, totals[m].static_steps); };
  const auto moved = [&](size_t m) { return totals[m].static_move / std::max(1.0, totals[m].static_steps); };
  for (size_t m = 0; m < std::size(kModes); ++m) {
    const Totals& t = totals[m];
    std::printf("%-18s %11.2f dB %11.2f dB %13.2f gl %13.2f gl %17.1f %% %16.1f %% %15.1f %% %13.2f px\n",
                kModes[m].name, psnr(t.se_covered, t.n_covered), psnr(t.se_overlap, t.n_overlap),
                t.step / std::max(1.0, t.step_rows), t.abs_step / std::max(1.0, t.step_rows),
                100 * t.fg_cut / std::max(1.0, t.fg_rows), 100 * t.moving_cut / std::max(1.0, t.fg_rows), 100 * held(m),
                moved(m));
  }
  const auto step = [&](size_t m) { return std::abs(totals[m].step / std::max(1.0, totals[m].step_rows)); };
  EXPECT_LT(step(2), step(0) / 3);
  EXPECT_LT(step(3), step(1) / 3);
  EXPECT_GT(psnr(totals[1].se_covered, totals[1].n_covered), psnr(totals[0].se_covered, totals[0].n_covered));
  // The seam keeps off people where they move, which is what its foreground shows. A person who
  // stands still looks like the background to it; the hold keeps the seam wherever it was.
  const auto onMoving = [&](size_t m) { return totals[m].moving_cut / std::max(1.0, totals[m].fg_rows); };
  EXPECT_LE(onMoving(2), onMoving(0));
  EXPECT_LE(onMoving(3), onMoving(1));
  // Where nothing moves the seam holds still: at least 95 % of steps within a pixel, at most a
  // pixel a frame on average.
  if (frames >= 5) {
    ASSERT_GT(totals[2].static_steps, 0);
    EXPECT_GE(held(2), 0.95);
    EXPECT_LE(moved(2), 1.0);
    EXPECT_GE(held(3), 0.95);
    EXPECT_LE(moved(3), 1.0);
  }
}
