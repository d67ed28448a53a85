/*
 * Exercises the camera-parameter file helpers end to end. It covers calibration info saved and
 * reloaded in YAML, XML and JSON storage form, the separate plain-JSON info reader, the
 * multi-camera parameter file, and rescale_camera_params. Each test writes into the ScratchDir
 * fixture's directory through path() and reads back through the loader under test. Results are
 * compared with same() for exact matrix equality and top_level_nodes() for node order. The tests
 * pin down which failures come back as false and which surface as cv::Exception. They also fix
 * which outputs must stay untouched when a load is refused.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "support/files_fixture.hpp"

namespace lumaweave {
namespace {

using testing_files::read_file;
using testing_files::ScratchDir;
using testing_files::write_file;
using Cameras = std::vector<cv::detail::CameraParams>;

// Exact equality: sizes and types must match, and the largest absolute element difference must be
// zero, so a value off by any amount fails. Two empty matrices of the same size and type count as
// equal without computing a norm.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// Collects the root node names in file order, so tests can check both which keys a saver writes
// and the sequence it writes them in.
std::vector<std::string> top_level_nodes(const std::string& path) {
  cv::FileStorage fs(path, cv::FileStorage::READ);
  std::vector<std::string> names;
  const cv::FileNode root = fs.root();
  for (auto it = root.begin(); it != root.end(); ++it) names.push_back((*it).name());
  return names;
}

// Builds a CameraParams whose R is a rotation about the y axis by angle radians, stored as 3x3
// CV_32F, plus a fixed CV_64F translation; angle 0 gives the identity. Keeping R in float and t in
// double lets the round-trip test check that each comes back at its own depth.
cv::detail::CameraParams camera(double focal, double aspect, double ppx, double ppy, float angle) {
  cv::detail::CameraParams c;
  c.focal = focal;
  c.aspect = aspect;
  c.ppx = ppx;
  c.ppy = ppy;
  const float s = std::sin(angle), co = std::cos(angle);
  c.R = (cv::Mat_<float>(3, 3) << co, 0, s, 0, 1, 0, -s, 0, co);
  c.t = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.3);
  return c;
}

// Reference intrinsics with a non-zero skew term and non-integer entries, and five distortion
// coefficients; same() must find them bit-identical after a save and load.
const cv::Mat kK = (cv::Mat_<double>(3, 3) << 812.5, 0.25, 639.5, 0, 815.75, 359.5, 0, 0, 1);
const cv::Mat kD = (cv::Mat_<double>(5, 1) << -0.31, 0.12, 0.001, -0.002, -0.02);

// A storage-form file with content that OpenCV's reader rejects.
struct BadFile {
  // File name inside the scratch directory, also used as the SCOPED_TRACE label.
  const char* name;
  std::string content;
};

// Nine cases: an empty file under each storage extension, three documents cut off in the middle of
// a value or tag, and 4096 bytes of binary noise under two storage extensions and one other
// extension.
std::vector<BadFile> unparsable_storage_files() {
  std::string garbage;
  // The bytes come from a fixed formula, so every run writes the same content and a failure
  // reproduces.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  return {
      {"empty.yml", ""},
      {"empty.xml", ""},
      {"empty.json", ""},
      {"cut_matrix.yml",
       "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 0., 3"},
      {"cut_tag.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<image_width>640</image_width>\n<camera_mat"},
      {"cut_object.json", "{\n  \"image_width\": 640,\n  \"camera_num\": "},
      {"garbage.yml", garbage},
      {"garbage.xml", garbage},
      {"garbage.bin", garbage},
  };
}

// ---------------------------------------------------------------------------------------
// Camera info, storage form

class CameraInfoStorage : public ScratchDir, public ::testing::WithParamInterface<const char*> {};

// With flags 0 the saver writes exactly these seven root nodes in this order. calibration_time is
// a non-empty string, and there is no aspect_ratio node.
TEST_P(CameraInfoStorage, RoundTripWithoutAspectRatio) {
  const std::string file = path(std::string("info") + GetParam());
  ASSERT_TRUE(save_camera_info(file, kK, kD, cv::Size(1280, 720), 0.375f, 0, 1.5f));
  EXPECT_EQ((std::vector<std::string>{"calibration_time", "image_width", "image_height",
                                      "camera_matrix", "distortion_coefficients",
                                      "avg_reprojection_error", "flags"}),
            top_level_nodes(file));
  cv::FileStorage fs(file, cv::FileStorage::READ);
  EXPECT_TRUE(fs["calibration_time"].isString());
  EXPECT_FALSE(fs["calibration_time"].string().empty());

  cv::Mat K, D;
  cv::Size size;
  // The short overload fills only K, D and the image size.
  ASSERT_TRUE(load_camera_info(file, K, D, size));
  EXPECT_EQ(cv::Size(1280, 720), size);
  EXPECT_TRUE(same(kK, K));
  EXPECT_TRUE(same(kD, D));

  // error and flags start at values that differ from what the file holds, so each assertion below
  // proves the long overload wrote them.
  float error = 0, aspect = -7.f;
  int flags = -1;
  ASSERT_TRUE(load_camera_info(file, K, D, size, error, flags, aspect));
  EXPECT_FLOAT_EQ(0.375f, error);
  EXPECT_EQ(0, flags);
  EXPECT_EQ(-7.f, aspect) << "aspect_ratio must stay untouched without the fix-aspect flag";
}

TEST_P(CameraInfoStorage, RoundTripWithAspectRatio) {
  const std::string file = path(std::string("info") + GetParam());
  const int flags_written = 2 | 8;  // fix aspect ratio, fix principal point
  // With the fix-aspect bit set the saver appends aspect_ratio as an eighth node, directly after
  // flags. The long overload then returns it along with the exact flags value.
  ASSERT_TRUE(save_camera_info(file, kK, kD, cv::Size(640, 480), 0.5f, flags_written, 1.25f));
  const auto nodes = top_level_nodes(file);
  ASSERT_EQ(8u, nodes.size());
  EXPECT_EQ("flags", nodes[6]);
  EXPECT_EQ("aspect_ratio", nodes[7]);

  cv::Mat K, D;
  cv::Size size;
  float error = 0, aspect = 0;
  int flags = 0;
  ASSERT_TRUE(load_camera_info(file, K, D, size, error, flags, aspect));
  EXPECT_EQ(flags_written, flags);
  EXPECT_FLOAT_EQ(1.25f, aspect);
  EXPECT_TRUE(same(kK, K));
}

// The name generator skips the leading dot of each extension, giving instance names yml, xml and
// json, since gtest parameter names may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, CameraInfoStorage, ::testing::Values(".yml", ".xml", ".json"),
                         [](const auto& info) { return std::string(info.param + 1); });

using CameraFiles = ScratchDir;

// Only image_width and flags exist, yet the loader returns true. Missing height, error and aspect
// read as 0, and the missing matrices replace the caller's non-empty K and D with empty ones.
// Because flags 2 carries the fix-aspect bit, aspect is read and becomes 0 instead of keeping its
// 9.
TEST_F(CameraFiles, InfoWithMissingNodesReadsZerosAndEmptyMatrices) {
  const std::string file = path("partial.yml");
  write_file(file, "%YAML:1.0\n---\nimage_width: 640\nflags: 2\n");
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F), D = cv::Mat::ones(5, 1, CV_64F);
  cv::Size size(1, 1);
  float error = 9, aspect = 9;
  int flags = 0;
  ASSERT_TRUE(load_camera_info(file, K, D, size, error, flags, aspect));
  EXPECT_EQ(cv::Size(640, 0), size);
  EXPECT_TRUE(K.empty());
  EXPECT_TRUE(D.empty());
  EXPECT_EQ(0.f, error);
  EXPECT_EQ(2, flags);
  EXPECT_EQ(0.f, aspect);  // flag set, node absent
}

// Three unopenable paths: a missing file, the scratch directory itself, and the empty string.
// Every loader must return false without throwing and leave all outputs as they were, including
// the one-camera vector. Both savers must likewise return false for a path inside a nonexistent
// folder, the directory, and the empty string.
TEST_F(CameraFiles, UnopenableFilesGiveFalseAndLeaveOutputsAlone) {
  const std::string missing = path("missing.yml");
  const std::string unwritable = path("no_such_folder/out.yml");
  for (const std::string& file : {missing, dir(), std::string()}) {
    SCOPED_TRACE("'" + file + "'");
    cv::Mat K = kK.clone(), D = kD.clone();
    cv::Size size(3, 4);
    float error = 1, aspect = 2;
    int flags = 3;
    Cameras cameras{camera(1, 1, 0, 0, 0)};
    EXPECT_FALSE(load_camera_info(file, K, D, size));
    EXPECT_FALSE(load_camera_info(file, K, D, size, error, flags, aspect));
    EXPECT_FALSE(load_camera_info_json(file, K, D, size));
    EXPECT_FALSE(load_camera_params(file, cameras, size));
    EXPECT_TRUE(same(kK, K));
    EXPECT_TRUE(same(kD, D));
    EXPECT_EQ(cv::Size(3, 4), size);
    EXPECT_EQ(1u, cameras.size());
    EXPECT_EQ(1.f, error);
    EXPECT_EQ(3, flags);
  }
  const Cameras two{camera(1, 1, 0, 0, 0), camera(1, 1, 0, 0, 0)};
  for (const std::string& file : {unwritable, dir(), std::string()}) {
    SCOPED_TRACE("'" + file + "'");
    EXPECT_FALSE(save_camera_info(file, kK, kD, cv::Size(1, 1), 0, 0, 0));
    EXPECT_FALSE(save_camera_params(file, two, cv::Size(1, 1)));
  }
}

// The same damaged bytes go to both APIs. Both load_camera_info overloads let OpenCV's parse error
// escape as cv::Exception, while load_camera_info_json reports them as false.
TEST_F(CameraFiles, UnparsableInfoFilesRaiseOpenCvErrors) {
  for (const auto& bad : unparsable_storage_files()) {
    SCOPED_TRACE(bad.name);
    const std::string file = path(bad.name);
    write_file(file, bad.content);
    cv::Mat K, D;
    cv::Size size;
    float error = 0, aspect = 0;
    int flags = 0;
    EXPECT_THROW(load_camera_info(file, K, D, size), cv::Exception);
    EXPECT_THROW(load_camera_info(file, K, D, size, error, flags, aspect), cv::Exception);
    EXPECT_FALSE(load_camera_info_json(file, K, D, size));
  }
}

// These files parse, but their values break matrix reading: a scalar where a matrix belongs, a 3x3
// matrix with a single data element, and a dt value the reader refuses. Each must raise
// cv::Exception from load_camera_info.
TEST_F(CameraFiles, StorageValuesOfTheWrongKindRaiseOpenCvErrors) {
  const struct {
    const char* content;
  } cases[] = {
      {"%YAML:1.0\n---\ncamera_matrix: 5\n"},
      {"%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1. ]\n"},
      {"%YAML:1.0\n---\ndistortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: zz\n   data: [ 1. ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Every case overwrites the same file name, so each read sees only that case's content.
    const std::string file = path("kinds.yml");
    write_file(file, c.content);
    cv::Mat K, D;
    cv::Size size;
    EXPECT_THROW(load_camera_info(file, K, D, size), cv::Exception);
  }
}

// ---------------------------------------------------------------------------------------
// Camera parameter file

TEST_F(CameraFiles, ParamsRoundTripKeepsEveryValue) {
  // The second camera has a non-unit aspect and a non-zero yaw, so swapped entries or a lost
  // rotation would show in the comparison.
  const Cameras written{camera(1234.5, 1.0, 640.25, 360.75, 0.0f),
                        camera(1230.125, 0.999, 641.5, 359.5, 0.35f)};
  for (const char* name : {"rig.yml", "rig.xml", "rig.json"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    ASSERT_TRUE(save_camera_params(file, written, cv::Size(1920, 1080)));
    // The header matches the info file's first three nodes, followed by camera_num. Each camera's
    // fields then appear under a camera_<index>_ prefix, in the same order for every index.
    EXPECT_EQ((std::vector<std::string>{"calibration_time", "image_width", "image_height",
                                        "camera_num", "camera_0_aspect", "camera_0_focal",
                                        "camera_0_ppx", "camera_0_ppy", "camera_0_R",
                                        "camera_0_t", "camera_1_aspect", "camera_1_focal",
                                        "camera_1_ppx", "camera_1_ppy", "camera_1_R",
                                        "camera_1_t"}),
              top_level_nodes(file));
    Cameras read(5);  // surplus entries are dropped
    cv::Size size;
    ASSERT_TRUE(load_camera_params(file, read, size));
    EXPECT_EQ(cv::Size(1920, 1080), size);
    ASSERT_EQ(2u, read.size());
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      // Doubles are compared with EXPECT_EQ, so values such as 1230.125 and 0.999 must survive the
      // text round trip exactly.
      EXPECT_EQ(written[i].focal, read[i].focal);
      EXPECT_EQ(written[i].aspect, read[i].aspect);
      EXPECT_EQ(written[i].ppx, read[i].ppx);
      EXPECT_EQ(written[i].ppy, read[i].ppy);
      EXPECT_TRUE(same(written[i].R, read[i].R));  // stays single precision
      EXPECT_TRUE(same(written[i].t, read[i].t));
    }
  }
}

// Eleven cameras make index 10 the first two-digit prefix. camera(100 + i, 1, i, -i, ...) gives
// index 10 a focal of 110 and a ppy of -10, which the reload must return. The text search requires
// the unpadded name camera_10_focal and the absence of any camera_00_ prefix.
TEST_F(CameraFiles, ParamsPrefixesArePlainDecimal) {
  Cameras written;
  for (int i = 0; i < 11; ++i) written.push_back(camera(100 + i, 1, i, -i, 0.01f * i));
  const std::string file = path("many.yml");
  ASSERT_TRUE(save_camera_params(file, written, cv::Size(320, 240)));
  const std::string text = read_file(file);
  EXPECT_NE(std::string::npos, text.find("\ncamera_10_focal: 110.\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("camera_00_"));
  Cameras read;
  cv::Size size;
  ASSERT_TRUE(load_camera_params(file, read, size));
  ASSERT_EQ(11u, read.size());
  EXPECT_EQ(110, read[10].focal);
  EXPECT_EQ(-10, read[10].ppy);
}

// A damaged camera parameter file is refused like a missing one, and the stitcher's
// preparation then fails with its own message naming the file.
TEST_F(CameraFiles, DamagedParamsAreRefusedAndTheStitcherNamesTheFile) {
  // Two parseable but wrong files are added to the shared damaged set: one has camera_0_R as a
  // scalar, and one has an R matrix with a dt value the reader refuses.
  auto files = unparsable_storage_files();
  files.push_back({"wrong_kind.yml", "%YAML:1.0\n---\ncamera_num: 2\ncamera_0_focal: 700.\ncamera_0_R: 5\n"});
  files.push_back({"bad_matrix.yml",
                   "%YAML:1.0\n---\ncamera_num: 2\ncamera_0_R: !!opencv-matrix\n   rows: 3\n   cols: 3\n"
                   "   dt: zz\n   data: [ 1. ]\n"});
  for (const auto& bad : files) {
    SCOPED_TRACE(bad.name);
    const std::string file = path(bad.name);
    write_file(file, bad.content);
    Cameras cameras{camera(5, 1, 2, 3, 0)};
    cv::Size size;
    bool loaded = true;
    // Unlike load_camera_info, the parameter loader must turn every one of these failures into
    // false without throwing. The caller's single camera must remain in place.
    EXPECT_NO_THROW(loaded = load_camera_params(file, cameras, size));
    EXPECT_FALSE(loaded);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].focal, 5);

    // The stitcher reads its calibration path from the cameras_calib setting of the JSON settings
    // text.
    LiveStitcher stitcher(LiveStitcher::Settings("{\"cameras_calib\": \"" + file + "\"}"));
    // prepare must fail with a plain std::exception carrying the stitcher's own message. The
    // cv::Exception handler is listed first because cv::Exception derives from std::exception and
    // would otherwise be caught by the general handler.
    try {
      stitcher.prepare(cv::Size(64, 48), false);
      ADD_FAILURE() << "prepared on a damaged file";
    } catch (const cv::Exception& e) {
      ADD_FAILURE() << "OpenCV's error escaped: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Failed loading camera params from " + file);
    }
  }
}

// A count below two is refused in each form it can take: a valid one-camera file, no camera_num
// node, zero, and a negative value. The expected sizes, such as 8x6 from the file without
// camera_num, show the image size still reaches the output. The camera vector keeps its single
// entry.
TEST_F(CameraFiles, ParamsWithFewerThanTwoCamerasAreRefused) {
  const std::string one = path("one.yml");
  ASSERT_TRUE(save_camera_params(one, {camera(500, 1, 320, 240, 0)}, cv::Size(640, 480)));
  const struct {
    const char* label;
    std::string file;
    std::string content;  // written unless empty
    cv::Size size;
  } cases[] = {
      {"complete file of one camera", one, "", cv::Size(640, 480)},
      {"no camera_num", path("none.yml"), "%YAML:1.0\n---\nimage_width: 8\nimage_height: 6\n", cv::Size(8, 6)},
      {"zero", path("zero.yml"), "%YAML:1.0\n---\ncamera_num: 0\n", cv::Size(0, 0)},
      {"negative", path("neg.yml"), "%YAML:1.0\n---\ncamera_num: -4\n", cv::Size(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first case reuses the file saved above, so its content field is empty and nothing is
    // written over it.
    if (!c.content.empty()) write_file(c.file, c.content);
    Cameras cameras{camera(1, 2, 3, 4, 0)};
    cv::Size size(-1, -1);
    EXPECT_FALSE(load_camera_params(c.file, cameras, size));
    EXPECT_EQ(c.size, size) << "image size is read before the camera count";
    ASSERT_EQ(1u, cameras.size());
    EXPECT_EQ(1, cameras[0].focal);
  }
}

TEST_F(CameraFiles, ParamsWithAnAbsurdCameraCountAreRefused) {
  // A damaged count (huge, or a string, which OpenCV reads as INT_MAX) must not make the
  // loader allocate billions of cameras.
  for (const char* count : {"2000000000", "1025", "\"two\""}) {
    SCOPED_TRACE(count);
    const std::string file = path("absurd.yml");
    write_file(file, std::string("%YAML:1.0\n---\ncamera_num: ") + count + "\n");
    // cameras starts empty and must stay empty, so the count is refused before the vector is
    // resized.
    Cameras cameras;
    cv::Size size;
    EXPECT_FALSE(load_camera_params(file, cameras, size));
    EXPECT_TRUE(cameras.empty());
  }
}

// A count of 2 with only camera_1_focal present is accepted. Every missing number reads as 0 and
// missing R and t read as empty matrices. The missing image size overwrites the caller's 5x5 with
// 0x0.
TEST_F(CameraFiles, ParamsWithMissingCameraNodesReadZeros) {
  const std::string file = path("bare.yml");
  write_file(file, "%YAML:1.0\n---\ncamera_num: 2\ncamera_1_focal: 700.5\n");
  Cameras cameras;
  cv::Size size(5, 5);
  ASSERT_TRUE(load_camera_params(file, cameras, size));
  EXPECT_EQ(cv::Size(0, 0), size);
  ASSERT_EQ(2u, cameras.size());
  EXPECT_EQ(0, cameras[0].focal);
  EXPECT_EQ(0, cameras[0].aspect);
  EXPECT_TRUE(cameras[0].R.empty());
  EXPECT_TRUE(cameras[0].t.empty());
  EXPECT_EQ(700.5, cameras[1].focal);
  EXPECT_EQ(0, cameras[1].ppx);
}

// ---------------------------------------------------------------------------------------
// Camera info, JSON form

const char* kJsonInfo = R"({
  "image_size": [1280, 720],
  "camera_matrix": [812.5, 0.25, 639.5, 0, 815.75, 359.5, 0, 0, 1],
  "dist_coeff": [-0.31, 0.12, 0.001, -0.002, -0.02, 0.5, 0.25, 0.125],
  "comment": "ignored"
})";

// The plain-JSON reader takes image_size as [width, height], camera_matrix as nine row-major
// values and dist_coeff as a list, and skips other keys such as comment. K starts as a 2x2 float
// matrix, so the check shows it is replaced by a 3x3 CV_64F result. The eight coefficients come
// back as an 8x1 double column.
TEST_F(CameraFiles, JsonInfoLoads) {
  const std::string file = path("info.json");
  write_file(file, kJsonInfo);
  cv::Mat K(2, 2, CV_32F, cv::Scalar(7)), D;
  cv::Size size;
  ASSERT_TRUE(load_camera_info_json(file, K, D, size));
  EXPECT_EQ(cv::Size(1280, 720), size);
  EXPECT_TRUE(same(kK, K));
  const cv::Mat expected_D =
      (cv::Mat_<double>(8, 1) << -0.31, 0.12, 0.001, -0.002, -0.02, 0.5, 0.25, 0.125);
  EXPECT_TRUE(same(expected_D, D));
}

// Absent or null values read as 0 instead of failing. In every case here, K is 3x3 and D is 8x1,
// both CV_64F and zero-filled past what the file supplies. In the third case 640.9 is truncated to
// a width of 640 and the missing height becomes 0.
TEST_F(CameraFiles, JsonInfoAbsentValuesReadAsZero) {
  const struct {
    const char* label;
    const char* content;
    cv::Size size;
    int d_nonzero;  // leading non-zero coefficients
  } cases[] = {
      {"five coefficients", R"({"image_size": [4, 3], "dist_coeff": [1, 2, 3, 4, 5]})", cv::Size(4, 3), 5},
      {"no image size", R"({"dist_coeff": [1, 2, 3, 4, 5, 6, 7, 8]})", cv::Size(0, 0), 8},
      {"one size element, reals truncated", R"({"image_size": [640.9]})", cv::Size(640, 0), 0},
      {"null values", R"({"image_size": null, "camera_matrix": [null]})", cv::Size(0, 0), 0},
      {"empty object", "{}", cv::Size(0, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = path("partial.json");
    write_file(file, c.content);
    cv::Mat K, D;
    cv::Size size(9, 9);
    ASSERT_TRUE(load_camera_info_json(file, K, D, size));
    EXPECT_EQ(c.size, size);
    ASSERT_EQ(cv::Size(1, 8), D.size());
    ASSERT_EQ(CV_64F, D.type());
    // The cases list coefficients 1, 2, 3, and so on, so entry k must hold k+1 below d_nonzero and
    // 0 after it. For example, five coefficients give 1 to 5 followed by three zeros.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(k < c.d_nonzero ? k + 1.0 : 0.0, D.at<double>(k)) << k;
    ASSERT_EQ(cv::Size(3, 3), K.size());
    ASSERT_EQ(CV_64F, K.type());
    EXPECT_EQ(0, cv::countNonZero(K));
  }
}

// Each case must give false rather than an exception. The cases include unparsable text, a
// storage-form YAML file, and wrong JSON types for each key or element. They also cover an integer
// too large for int such as 1e20, roots that are not objects, and 5000 unclosed brackets.
TEST_F(CameraFiles, JsonInfoBadInputGivesFalse) {
  std::string garbage;
  // Same byte formula as unparsable_storage_files, built here as a plain string.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated", std::string(kJsonInfo).substr(0, 60)},
      {"binary garbage", garbage},
      {"storage form", "%YAML:1.0\n---\nimage_width: 640\n"},
      {"camera_matrix is a string", R"({"camera_matrix": "812.5 0 639.5"})"},
      {"camera_matrix is an object", R"({"camera_matrix": {"fx": 1}})"},
      {"image_size is a number", R"({"image_size": 1280})"},
      {"element is a string", R"({"image_size": ["1280", 720]})"},
      {"element out of int range", R"({"image_size": [1e20, 720]})"},
      {"dist_coeff element is an array", R"({"dist_coeff": [[1]]})"},
      {"root is an array", "[1280, 720]"},
      {"root is a string", "\"info.json\""},
      {"too deeply nested", std::string(5000, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = path("bad.json");
    write_file(file, c.content);
    cv::Mat K, D;
    cv::Size size;
    EXPECT_FALSE(load_camera_info_json(file, K, D, size));
  }
}

// Keys are read in order and nothing is rolled back on failure. image_size is stored as 800x600
// before camera_matrix fails, and the loader stops before it reaches D.
TEST_F(CameraFiles, JsonInfoKeepsValuesReadBeforeAFailure) {
  const std::string file = path("half.json");
  write_file(file, R"({"image_size": [800, 600], "camera_matrix": "bad"})");
  cv::Mat K, D = kD.clone();
  cv::Size size;
  EXPECT_FALSE(load_camera_info_json(file, K, D, size));
  EXPECT_EQ(cv::Size(800, 600), size);
  EXPECT_TRUE(same(kD, D)) << "dist_coeff comes after the failure";
}

// ---------------------------------------------------------------------------------------
// Rescaling

TEST(CameraRescale, DividesFocalAndPrincipalPoint) {
  // Rescaling by s divides focal, ppx and ppy by s, so 0.5 doubles them; focal 500, for example,
  // becomes 1000. aspect, R and t keep their values. Scale 1.0 is accepted and leaves the values
  // unchanged, and an empty camera list succeeds.
  Cameras cameras{camera(500, 0.9, 320, 240, 0.2f), camera(510, 1.1, 330, 250, -0.2f)};
  const Cameras before = cameras;
  ASSERT_TRUE(rescale_camera_params(cameras, 0.5));
  for (size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_EQ(2 * before[i].focal, cameras[i].focal);
    EXPECT_EQ(2 * before[i].ppx, cameras[i].ppx);
    EXPECT_EQ(2 * before[i].ppy, cameras[i].ppy);
    EXPECT_EQ(before[i].aspect, cameras[i].aspect);
    EXPECT_TRUE(same(before[i].R, cameras[i].R));
    EXPECT_TRUE(same(before[i].t, cameras[i].t));
  }
  ASSERT_TRUE(rescale_camera_params(cameras, 1.0));
  EXPECT_EQ(1000, cameras[0].focal);
  Cameras none;
  EXPECT_TRUE(rescale_camera_params(none, 0.25));
}

// The accepted range is (0, 1]. Zero, a negative value, anything above 1 (even by 1e-7), NaN and
// infinity each return false. The checked fields on both cameras keep their original values.
TEST(CameraRescale, RefusesScalesOutsideZeroToOne) {
  for (double scale : {1.5, 0.0, -1.0, 1.0000001, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(scale);
    Cameras cameras{camera(500, 1, 320, 240, 0), camera(510, 1, 330, 250, 0)};
    EXPECT_FALSE(rescale_camera_params(cameras, scale));
    EXPECT_EQ(500, cameras[0].focal);
    EXPECT_EQ(330, cameras[1].ppx);
    EXPECT_EQ(250, cameras[1].ppy);
  }
}

}  // namespace
}  // namespace lumaweave
