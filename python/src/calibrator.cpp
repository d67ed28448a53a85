// lumaweave.LiveCalibrator and the camera parameter file functions.
#include <memory>
#include <mutex>

#include <pybind11/stl.h>

#include "arrays.hpp"
#include "common.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"

namespace lwpy {

namespace {

using lumaweave::LiveCalibrator;

// Every library call goes through call(), so calls are serialised on _mutex and run without the
// GIL, and each leaves the library's reason text in _last_reason.
class PyLiveCalibrator {
 public:
  explicit PyLiveCalibrator(py::object settings) {
    // The settings are read while the GIL is held, since settingsText works on the Python value;
    // only building the calibrator runs without it.
    const std::string text = settingsText(settings, "LiveCalibrator");
    std::unique_ptr<LiveCalibrator::Settings> s;
    try {
      s = std::make_unique<LiveCalibrator::Settings>(text);
    } catch (const std::exception& e) {
      throw py::value_error(std::string("LiveCalibrator settings do not load: ") + e.what());
    }
    py::gil_scoped_release nogil;
    _calibrator = std::make_unique<LiveCalibrator>(*s);
    applyUserLogLevel();
  }

  ~PyLiveCalibrator() {
    // The GIL is dropped before waiting on _mutex, since a thread inside call() holds _mutex while
    // running without the GIL.
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(_mutex);
    _calibrator.reset();
  }

  bool prepare(py::object size_obj) {
    const cv::Size size = toSize(size_obj, "size");
    // Both dimensions must be positive: (0, 720) raises ValueError before the library is reached.
    if (size.width <= 0 || size.height <= 0) throw py::value_error("size must be positive");
    return call([&](LiveCalibrator& c) { return c.prepare(size); });
  }

  bool addFrame(py::object frame0, py::object frame1, const std::string& id) {
    if (id.empty()) throw py::value_error("id must be a non-empty string");
    // Only 3-channel arrays are accepted. in0 and in1 stay in scope through call(), so the arrays
    // behind their Mats live while the library reads them without the GIL.
    HostImage in0 = hostImage(frame0, "frame0", {3});
    HostImage in1 = hostImage(frame1, "frame1", {3});
    // Sizes are compared while the GIL is still held, so a mismatch is a ValueError rather than a
    // library refusal.
    checkSizes(in0.mat.size(), in1.mat.size());
    return call([&](LiveCalibrator& c) { return c.add_frame({in0.mat, in1.mat}, id); });
  }

  bool removeFrame(const std::string& id) {
    return call([&](LiveCalibrator& c) { return c.remove_frame(id); });
  }

  std::vector<std::string> frames() {
    std::vector<std::string> ids;
    // The lambda returns true only because call() expects a bool; the ids come out through the
    // reference capture.
    call([&](LiveCalibrator& c) {
      ids = c.frames();
      return true;
    });
    return ids;
  }

  py::tuple estimate() {
    cv::Mat picture;
    const bool ok = call([&](LiveCalibrator& c) { return c.estimate(picture); });
    // A failed estimate and an empty picture both give a None picture, so (True, None) can occur.
    if (!ok || picture.empty()) return py::make_tuple(ok, py::none());
    return py::make_tuple(ok, toArray(picture));
  }

  py::array evaluate(py::object frame0, py::object frame1) {
    HostImage in0 = hostImage(frame0, "frame0", {3});
    HostImage in1 = hostImage(frame1, "frame1", {3});
    checkSizes(in0.mat.size(), in1.mat.size());
    cv::Mat preview;
    const bool ok = call([&](LiveCalibrator& c) { return c.evaluate({in0.mat, in1.mat}, preview); });
    // _last_reason was just set by call() from the messages this evaluate produced.
    if (!ok) raiseError("evaluate refused: " + _last_reason);
    return toArray(preview);
  }

  bool save(const std::string& path) {
    return call([&](LiveCalibrator& c) { return c.save(path); });
  }
  bool load(const std::string& path) {
    return call([&](LiveCalibrator& c) { return c.load(path); });
  }
  void reset() {
    call([&](LiveCalibrator& c) {
      c.reset();
      return true;
    });
  }

  py::object visualMatches(const std::string& id) {
    cv::Mat picture;
    const bool ok = call([&](LiveCalibrator& c) { return c.visual_matches(id, picture); });
    // None on refusal or for an empty picture, otherwise a copied BGR array.
    if (!ok || picture.empty()) return py::none();
    return toArray(picture);
  }

  py::array visualCoverage(const std::string& id) {
    cv::Mat picture;
    // call()'s result is discarded; the picture is copied as the library returns it.
    call([&](LiveCalibrator& c) {
      picture = c.visual_coverage(id);
      return true;
    });
    return toArray(picture);
  }

 private:
  // Runs f on the calibrator without the GIL, one call at a time.
  template <class F>
  bool call(F f) {
    // The capture is created on this thread before the GIL is released, so it collects what the
    // library writes while f runs. Its text is stored only once the GIL is back.
    ReasonCapture capture;
    bool ok;
    {
      py::gil_scoped_release nogil;
      // The lock is taken after the GIL is released, so a second Python thread calling in waits
      // here without blocking the interpreter.
      std::lock_guard<std::mutex> lock(_mutex);
      ok = f(*_calibrator);
    }
    // If f throws, this line is skipped and _last_reason keeps the previous call's text.
    _last_reason = capture.reason();
    return ok;
  }

 public:
  // The text left by the latest call() on this object, whatever that call returned.
  std::string lastReason() const { return _last_reason; }

 private:

  static void checkSizes(cv::Size a, cv::Size b) {
    if (a != b) {
      // Example text: "frame0 is 1280x720 and frame1 640x480: the two frames must have the same
      // size".
      throw py::value_error("frame0 is " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and frame1 " +
                            std::to_string(b.width) + "x" + std::to_string(b.height) +
                            ": the two frames must have the same size");
    }
  }

  std::mutex _mutex;
  std::unique_ptr<LiveCalibrator> _calibrator;
  std::string _last_reason;
};

py::dict cameraToDict(const cv::detail::CameraParams& c) {
  py::dict d;
  d["focal"] = c.focal;
  d["aspect"] = c.aspect;
  d["ppx"] = c.ppx;
  d["ppy"] = c.ppy;
  // Each matrix is converted to float64 first because matArray reads its elements with at<double>.
  cv::Mat R, t, K;
  c.R.convertTo(R, CV_64F);
  c.t.convertTo(t, CV_64F);
  // K() builds the 3x3 intrinsic matrix from focal, aspect, ppx and ppy.
  c.K().convertTo(K, CV_64F);
  auto matArray = [](const cv::Mat& m) {
    // An element-by-element copy into a new array: the result shares no memory with the Mat, and
    // any Mat layout works.
    py::array_t<double> a({m.rows, m.cols});
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) a.mutable_at(y, x) = m.at<double>(y, x);
    return a;
  };
  d["R"] = matArray(R);
  // reshape(1, 3) makes t a single-channel 3-row column, so a three-element t becomes a (3, 1)
  // array.
  d["t"] = matArray(t.reshape(1, 3));
  d["K"] = matArray(K);
  return d;
}

}  // namespace

void registerCalibrator(py::module_& m) {
  // The default empty str stands for the settings' defaults. Most library refusals come back as
  // False or None; evaluate instead raises lumaweave.Error.
  py::class_<PyLiveCalibrator>(m, "LiveCalibrator", R"doc(
Calibrates the running camera pair from frame pairs and writes the camera parameter file the
LiveStitcher loads.

    calib = lumaweave.LiveCalibrator({"detect_scale": 0.5, "cameras_calib": "camera_params.yml"})
    calib.add_frame(left_bgr, right_bgr, "0000")     # several pairs showing the overlap
    ok, pooled = calib.estimate()
    if ok:
        calib.save()
        preview = calib.evaluate(left_bgr, right_bgr)

settings: a dict, a JSON string or a path to a JSON file ("cameras_info", "cameras_calib",
"detect_scale", "min_matches", "hessian_thresh", "match_conf", "ransac_threshold",
"bundle_adjust", "ba_conf_thresh", "ba_refine_mask", "wave_correct", "warp_type"). Frames are
BGR uint8 arrays (H, W, 3). Long calls (add_frame, estimate, evaluate) release the GIL; one call
runs at a time.
)doc")
      .def(py::init<py::object>(), py::arg("settings") = py::str(""),
           "Builds a calibrator. Raises ValueError when the settings do not load.")
      .def("prepare", &PyLiveCalibrator::prepare, py::arg("size"),
           "Prepares for frames of size (width, height); a new size drops the pairs and the calibration. "
           "False when the camera info does not load (the reason goes to the log).")
      .def("add_frame", &PyLiveCalibrator::addFrame, py::arg("frame0"), py::arg("frame1"), py::arg("id"),
           "Matches one BGR frame pair and stores it under id (replacing a pair of that id). False, and "
           "nothing stored, when the pair does not match well enough. The first pair prepares the calibrator.")
      .def("remove_frame", &PyLiveCalibrator::removeFrame, py::arg("id"))
      .def("frames", &PyLiveCalibrator::frames, "The ids of the stored pairs, in ascending order.")
      .def("estimate", &PyLiveCalibrator::estimate,
           "Pools every stored pair and estimates a new calibration: (True, pooled_matches_picture), or "
           "(False, None) leaving the previous calibration.")
      .def("evaluate", &PyLiveCalibrator::evaluate, py::arg("frame0"), py::arg("frame1"),
           "A stitched preview (BGR array) of one frame pair with the current calibration. Raises "
           "lumaweave.Error with the reason when refused (not prepared, no calibration, wrong size).")
      .def("save", &PyLiveCalibrator::save, py::arg("path") = "",
           "Writes the calibration (empty path: the settings' cameras_calib); False when there is none.")
      .def("load", &PyLiveCalibrator::load, py::arg("path") = "",
           "Installs a calibration from a camera parameter file; False leaves the previous one.")
      .def_property_readonly("last_reason", &PyLiveCalibrator::lastReason,
                             "The library's own words on the last call: its error and warning lines, or else its "
                             "last line (for example why add_frame returned False).")
      .def("reset", &PyLiveCalibrator::reset, "Forgets the stored pairs and the calibration.")
      .def("visual_matches", &PyLiveCalibrator::visualMatches, py::arg("id"),
           "The picture of one pair's matches (BGR array), or None when no pair has that id.")
      .def("visual_coverage", &PyLiveCalibrator::visualCoverage, py::arg("id") = "",
           "The matches of every stored pair over two black detection images, pair id in red.");

  m.def(
      "load_camera_params",
      [](const std::string& path) -> py::object {
        std::vector<cv::detail::CameraParams> cameras;
        cv::Size size;
        // A file that does not load gives None rather than an exception.
        if (!lumaweave::load_camera_params(path, cameras, size)) return py::none();
        py::list list;
        // One dict per camera, in the file's order, each with its own float64 copies of R, t and
        // K.
        for (const auto& c : cameras) list.append(cameraToDict(c));
        return py::make_tuple(list, fromSize(size));
      },
      py::arg("path"),
      "Reads a camera parameter file: (cameras, (width, height)) with each camera a dict of focal, "
      "aspect, ppx, ppy, R, t and K (float64 arrays), or None when the file does not load.");
}

}  // namespace lwpy
