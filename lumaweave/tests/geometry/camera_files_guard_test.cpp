// Storage-form camera files are checked before OpenCV 4.6's reader sees them: that reader
// hangs or crashes on some damaged files. Damaged files must fail fast; every file OpenCV's
// writer produces must still load with the values OpenCV itself reads from it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "geometry/storage_guard.hpp"
#include "lumaweave/camera_params.hpp"
#include "support/files_fixture.hpp"
#include "support/watchdog.hpp"

namespace lumaweave {
namespace {

using testing_files::read_file;
using testing_files::ScratchDir;
using testing_files::write_file;
using Cameras = std::vector<cv::detail::CameraParams>;

// The file of fuzz/findings on which cv::FileStorage never returns.
const std::string kHangingYaml = "%YAML:1.0\n----n\n_\n";

cv::detail::CameraParams camera(double focal, float angle) {
  cv::detail::CameraParams c;
  c.focal = focal;
  c.aspect = 0.998;
  c.ppx = 640.25;
  c.ppy = 359.75;
  const float s = std::sin(angle), co = std::cos(angle);
  c.R = (cv::Mat_<float>(3, 3) << co, 0, s, 0, 1, 0, -s, 0, co);
  c.t = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.3);
  return c;
}

const cv::Mat kK = (cv::Mat_<double>(3, 3) << 812.5, 0.25, 639.5, 0, 815.75, 359.5, 0, 0, 1);
const cv::Mat kD = (cv::Mat_<double>(5, 1) << -0.31, 0.12, 0.001, -0.002, -0.02);

bool same(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  // Bit patterns, so that NaN equals NaN.
  return a.empty() || (a.isContinuous() && b.isContinuous() && std::equal(a.datastart, a.dataend, b.datastart));
}

// What a loader did with a file: returned, or raised OpenCV's parse error or another error.
enum class Outcome { True, False, ParseError, OtherError };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::True: return "true";
    case Outcome::False: return "false";
    case Outcome::ParseError: return "parse error";
    default: return "other error";
  }
}

template <typename Load>
Outcome outcome(Load load) {
  try {
    return load() ? Outcome::True : Outcome::False;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsParseError ? Outcome::ParseError : Outcome::OtherError;
  }
}

// All three storage loaders on one file; they must agree, but for the camera parameter
// loader, which refuses with false where the camera info loaders raise an error.
Outcome load_all(const std::string& file) {
  cv::Mat K, D;
  cv::Size size;
  float error = 0, aspect = 0;
  int flags = 0;
  Cameras cameras;
  const Outcome info = outcome([&] { return load_camera_info(file, K, D, size); });
  EXPECT_EQ(name(info), name(outcome([&] { return load_camera_info(file, K, D, size, error, flags, aspect); })));
  const Outcome params = info == Outcome::True ? Outcome::True : Outcome::False;
  EXPECT_EQ(name(params), name(outcome([&] { return load_camera_params(file, cameras, size); })));
  return info;
}

std::string nested(const std::string& open, int depth, const std::string& tail) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  return text + tail;
}

using CameraFilesGuard = ScratchDir;

TEST_F(CameraFilesGuard, DamagedFilesFailFastWithAParseError) {
  lwtest::Watchdog watchdog(std::chrono::seconds(20), "damaged camera files");
  const Cameras rig{camera(1234.5, 0.f), camera(1230.125, 0.35f)};
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  const std::string xml_head = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";

  std::vector<std::pair<std::string, std::string>> cases = {
      {"hang.yml", kHangingYaml},
      {"hang_variant.yml", "%YAML:1.0\n---\ncamera_num: 2\n----n\n_\n"},
      {"nul_in_xml_header.xml", std::string("<?xml version=") + std::string(46, '\0') + "\"1.0\"?>\n<opencv_storage>\n"},
      {"garbage_after_yaml_line.yml", "%YAML:1.0\n" + garbage},
      {"garbage_after_xml_line.xml", "<?xml version=\"1.0\"?>\n" + garbage},
      {"garbage_after_brace.json", "{" + garbage},
      {"deep.yml", "%YAML:1.0\n---\na: " + nested("[", 100000, "\n")},
      {"deep_blocks.yml", "%YAML:1.0\n---\n" + nested("- ", 5000, "1\n")},
      {"deep.xml", xml_head + nested("<a>", 100000, "\n")},
      {"deep.json", "{\"a\": " + nested("[", 100000, "\n")},
      {"deep_closed.json", "{\"a\": " + nested("{\"b\": ", 100, "1") + std::string(100, '}') + "}"},
      {"huge_exponent.json", "{\"image_width\": 1e999999}"},
      {"unclosed_element.xml", xml_head + "<image_width>640</image_width>\n<camera_matrix>\n"},
      {"crossed_elements.xml", xml_head + "<a><b>1</a></b></opencv_storage>\n"},
  };
  // Real files of every form, cut short.
  for (const char* ext : {".yml", ".xml", ".json"}) {
    const std::string file = path(std::string("whole") + ext);
    ASSERT_TRUE(save_camera_params(file, rig, cv::Size(1920, 1080)));
    const std::string text = read_file(file);
    // Inside the first matrix's data and inside the last one's: never a shorter valid file.
    for (size_t keep : {text.find("data") + 12, text.size() - 30})
      cases.emplace_back("cut_" + std::to_string(keep) + ext, text.substr(0, keep));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string file = path(c.first);
    write_file(file, c.second);
    EXPECT_EQ(name(Outcome::ParseError), name(load_all(file)));
  }
}

TEST_F(CameraFilesGuard, RefusalNamesTheFileAndTheLine) {
  const std::string file = path("hang.yml");
  write_file(file, kHangingYaml);
  cv::Mat K, D;
  cv::Size size;
  try {
    load_camera_info(file, K, D, size);
    FAIL() << "no parse error";
  } catch (const cv::Exception& e) {
    const std::string what = e.what();
    EXPECT_NE(std::string::npos, what.find(file)) << what;
    EXPECT_NE(std::string::npos, what.find("line 2")) << what;
  }
}

TEST_F(CameraFilesGuard, HugeNumbersAndSizesEndQuickly) {
  // Values are not the guard's business: these parse, and OpenCV then reads or refuses them.
  lwtest::Watchdog watchdog(std::chrono::seconds(20), "huge numbers");
  const struct {
    const char* name;
    std::string text;
    Outcome expected;
  } cases[] = {
      {"long_integer.yml", "%YAML:1.0\n---\ncamera_num: 2\nimage_width: " + std::string(400, '9') + "\n",
       Outcome::True},
      {"huge_real.yml", "%YAML:1.0\n---\ncamera_num: 2\ncamera_0_focal: 1e999999\n", Outcome::True},
      {"huge_matrix.yml",
       "%YAML:1.0\n---\ncamera_num: 2\ncamera_matrix: !!opencv-matrix\n   rows: 2000000000\n   cols: 2000000000\n"
       "   dt: d\n   data: [ 1. ]\ncamera_0_R: !!opencv-matrix\n   rows: 2000000000\n   cols: 2000000000\n"
       "   dt: d\n   data: [ 1. ]\n",
       Outcome::OtherError},  // OpenCV: insufficient memory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    write_file(file, c.text);
    EXPECT_EQ(name(c.expected), name(load_all(file)));
  }
}

// The yardstick: what cv::FileStorage itself reads from the file.
void expect_info_as_opencv_reads(const std::string& file, int flags_written) {
  cv::FileStorage fs(file, cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat K, D;
  cv::Size size;
  float error = 0, aspect = -1;
  int flags = 0;
  ASSERT_TRUE(load_camera_info(file, K, D, size, error, flags, aspect));
  EXPECT_EQ(cv::Size(static_cast<int>(fs["image_width"]), static_cast<int>(fs["image_height"])), size);
  cv::Mat K0, D0;
  fs["camera_matrix"] >> K0;
  fs["distortion_coefficients"] >> D0;
  EXPECT_TRUE(same(K0, K));
  EXPECT_TRUE(same(D0, D));
  EXPECT_EQ(flags_written, flags);
  const float error0 = fs["avg_reprojection_error"];
  EXPECT_TRUE(error0 == error || (std::isnan(error0) && std::isnan(error)));
  const float aspect0 = (flags_written & 2) ? static_cast<float>(fs["aspect_ratio"]) : -1.f;
  EXPECT_TRUE(aspect0 == aspect || (std::isnan(aspect0) && std::isnan(aspect)));
}

TEST_F(CameraFilesGuard, EverythingOpenCvWritesStillLoads) {
  lwtest::Watchdog watchdog(std::chrono::seconds(20), "written files");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const char* ext : {".yml", ".xml", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string info = path(std::string("info") + ext);
    for (int flags : {0, 2 | 8}) {
      ASSERT_TRUE(save_camera_info(info, kK, kD, cv::Size(1280, 720), 0.375f, flags, 1.25f));
      expect_info_as_opencv_reads(info, flags);
    }
    // Non-finite values and empty matrices, which OpenCV writes in words of its own.
    ASSERT_TRUE(save_camera_info(info, cv::Mat(), (cv::Mat_<double>(2, 1) << INFINITY, -INFINITY),
                                 cv::Size(), nan, 2, -nan));
    expect_info_as_opencv_reads(info, 2);

    // Written directly: a calibration time in a Latin-1 locale (not UTF-8), quotes,
    // backslashes, markup characters and a tab in a string.
    const std::string direct = path(std::string("direct") + ext);
    {
      cv::FileStorage fs(direct, cv::FileStorage::WRITE);
      fs << "calibration_time" << "Mi 12 M\xe4r 2025 <13:18> & \"q\" \\ \t# x: y";
      fs << "image_width" << 640 << "image_height" << 480;
      fs << "camera_matrix" << kK << "distortion_coefficients" << kD;
      fs << "flags" << 0;
      fs << "other" << "{" << "sizes" << std::vector<int>{1, 2, 3} << "}";
    }
    expect_info_as_opencv_reads(direct, 0);

    for (size_t count : {2u, 11u}) {
      SCOPED_TRACE(count);
      Cameras written;
      for (size_t i = 0; i < count; ++i) written.push_back(camera(1200.0 + i, 0.05f * i));
      written[1].focal = std::numeric_limits<double>::quiet_NaN();
      written[1].t = cv::Mat();
      const std::string rig = path(std::string("rig") + ext);
      ASSERT_TRUE(save_camera_params(rig, written, cv::Size(1920, 1080)));
      Cameras read;
      cv::Size size;
      ASSERT_TRUE(load_camera_params(rig, read, size));
      cv::FileStorage fs(rig, cv::FileStorage::READ);
      EXPECT_EQ(cv::Size(1920, 1080), size);
      ASSERT_EQ(count, read.size());
      for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const std::string prefix = "camera_" + std::to_string(i);
        cv::Mat R0, t0;
        fs[prefix + "_R"] >> R0;
        fs[prefix + "_t"] >> t0;
        const double focal0 = fs[prefix + "_focal"];
        EXPECT_TRUE(focal0 == read[i].focal || (std::isnan(focal0) && std::isnan(read[i].focal)));
        EXPECT_EQ(static_cast<double>(fs[prefix + "_aspect"]), read[i].aspect);
        EXPECT_EQ(static_cast<double>(fs[prefix + "_ppx"]), read[i].ppx);
        EXPECT_EQ(static_cast<double>(fs[prefix + "_ppy"]), read[i].ppy);
        EXPECT_TRUE(same(R0, read[i].R));
        EXPECT_TRUE(same(t0, read[i].t));
        EXPECT_EQ(CV_32F, read[i].R.type());
      }
    }
  }
}

TEST_F(CameraFilesGuard, HandWrittenYamlInOpenCvsDialectLoads) {
  // Files people write or older OpenCV wrote: no "---", "%YAML 1.0", Windows line ends,
  // comments, flow collections, an empty document.
  const struct {
    const char* name;
    std::string text;
    int width;
  } cases[] = {
      {"no_marker.yml", "%YAML:1.0\nimage_width: 640\n", 640},
      {"space.yml", "%YAML 1.0\n---\nimage_width: 320\n", 320},
      {"crlf.yml", "%YAML:1.0\r\n---\r\nimage_width: 800 # px\r\nsize: {w: 1, h: 2}\r\n", 800},
      {"empty_document.yml", "%YAML:1.0\n---\n", 0},
      {"directive_only.yml", "%YAML:1.0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    write_file(file, c.text);
    cv::Mat K, D;
    cv::Size size(-1, -1);
    ASSERT_TRUE(load_camera_info(file, K, D, size));
    EXPECT_EQ(c.width, size.width);
  }
}

TEST(CameraFilesGuardText, RefusesShapesOpenCvsWriterNeverProduces) {
  const struct {
    const char* label;
    std::string text;
  } refused[] = {
      {"other YAML version", "%YAML:2.0\n---\na: 1\n"},
      {"two documents", "%YAML:1.0\n---\na: 1\n---\nb: 2\n"},
      {"alias", "%YAML:1.0\n---\na: &x 1\nb: *x\n"},
      {"scalar root", "%YAML:1.0\n---\njust text\n"},
      {"sequence root", "%YAML:1.0\n---\n- 1\n"},
      {"flow root", "%YAML:1.0\n---\n{a: 1}\n"},
      {"foreign tag", "%YAML:1.0\n---\na: !!str 1\n"},
      {"block scalar", "%YAML:1.0\n---\na: |\n  text\n"},
      {"quoted key", "%YAML:1.0\n---\n\"a\": 1\n"},
      {"tab indentation", "%YAML:1.0\n---\na:\n\t- 1\n"},
      {"XML doctype", "<?xml version=\"1.0\"?>\n<!DOCTYPE x>\n<opencv_storage/>\n"},
      {"XML second root", "<?xml version=\"1.0\"?>\n<opencv_storage/>\n<b/>\n"},
      {"XML unknown entity", "<?xml version=\"1.0\"?>\n<opencv_storage><a>&nbsp;</a></opencv_storage>\n"},
      {"XML control character", "<?xml version=\"1.0\"?>\n<opencv_storage><a>\x01</a></opencv_storage>\n"},
      {"JSON comment", "{\"a\": 1 /* c */}"},
      {"JSON trailing text", "{\"a\": 1} x"},
      {"no signature", "image_width: 640\n"},
      {"leading space", " {\"a\": 1}"},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_NE("", storage_text_problem(c.text)) << c.label;
}

}  // namespace
}  // namespace lumaweave
