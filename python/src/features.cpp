// lumaweave.SURF (cv2 detector habits) and the offline stitchers.
#include <mutex>

#include <pybind11/stl.h>

#include "arrays.hpp"
#include "common.hpp"
#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"
#include "lumaweave/surf.hpp"

namespace lwpy {

namespace {

// cv2 is imported on first use, so a missing cv2 raises only when keypoints are converted. The
// object sits behind a pointer that is never deleted, so no reference drop runs from a static
// destructor after the interpreter is finalised.
py::object& keyPointType() {
  static py::object* type = new py::object(py::module_::import("cv2").attr("KeyPoint"));
  return *type;
}

py::tuple toKeyPoints(const std::vector<cv::KeyPoint>& keypoints) {
  py::object KeyPoint = keyPointType();
  py::tuple out(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const cv::KeyPoint& k = keypoints[i];
    // Positional arguments in cv2.KeyPoint's constructor order: x, y, size, angle, response,
    // octave, class_id.
    out[i] = KeyPoint(k.pt.x, k.pt.y, k.size, k.angle, k.response, k.octave, k.class_id);
  }
  return out;
}

// Accepts any iterable, an empty one giving no keypoints. Each element must be a cv2.KeyPoint and
// is read back through its attributes, the reverse of toKeyPoints.
std::vector<cv::KeyPoint> fromKeyPoints(py::object seq) {
  std::vector<cv::KeyPoint> out;
  for (py::handle k : py::reinterpret_borrow<py::iterable>(seq)) {
    if (!py::isinstance(k, keyPointType())) throw py::type_error("keypoints must be cv2.KeyPoint objects");
    auto pt = k.attr("pt").cast<std::pair<float, float>>();
    out.emplace_back(pt.first, pt.second, k.attr("size").cast<float>(), k.attr("angle").cast<float>(),
                     k.attr("response").cast<float>(), k.attr("octave").cast<int>(), k.attr("class_id").cast<int>());
  }
  return out;
}

py::object descriptorArray(const cv::Mat& d) {
  // No descriptors, as when no keypoints were found, gives None rather than a zero-row array.
  if (d.empty()) return py::none();
  CV_Assert(d.type() == CV_32F);
  py::array_t<float> a({d.rows, d.cols});
  // The float32 data is copied through a header over the new array, so the array owns its values.
  cv::Mat header(d.rows, d.cols, CV_32F, a.mutable_data());
  d.copyTo(header);
  return std::move(a);
}

// One library detector per object; run() serialises its detection calls on _mutex while the GIL is
// released.
class PySURF {
 public:
  PySURF(double hessian, int octaves, int layers, bool extended, bool upright)
      : _surf(lumaweave::SURF::create(hessian, octaves, layers, extended, upright)) {}

  py::tuple detect(py::object image, py::object mask) {
    // Runs the full detectAndCompute and keeps only the keypoints tuple; the descriptors are
    // dropped.
    auto r = run(image, mask, nullptr, false);
    return r[0];
  }

  py::tuple detectAndCompute(py::object image, py::object mask, py::object keypoints, bool use_provided) {
    // None keypoints pass a null pointer, so run() starts from an empty vector even when
    // use_provided is set.
    return run(image, mask, keypoints.is_none() ? nullptr : &keypoints, use_provided);
  }

  py::tuple compute(py::object image, py::object keypoints) {
    // compute has no mask and always uses the given keypoints.
    return run(image, py::none(), &keypoints, true);
  }

  lumaweave::SURF& surf() { return *_surf; }

 private:
  py::tuple run(py::object image, py::object mask, py::object* provided, bool use_provided) {
    // Images may be grey, BGR or BGRA; the mask, when given, must be a 2-D grey array.
    HostImage img = hostImage(image, "image", {1, 3, 4});
    HostImage m = optionalMask(mask, "mask");
    // The message gives the expected size as (rows, cols), NumPy's order, beside the mask's own
    // shape.
    if (!m.mat.empty() && m.mat.size() != img.mat.size()) {
      throw py::value_error("mask must have the image's size (" + std::to_string(img.mat.rows) + ", " +
                            std::to_string(img.mat.cols) + "), got " + shapeText(m.array));
    }
    std::vector<cv::KeyPoint> keypoints;
    // Keypoints are converted before the GIL is released because reading them touches Python
    // objects.
    if (provided) keypoints = fromKeyPoints(*provided);
    cv::Mat descriptors;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_mutex);
      _surf->detectAndCompute(img.mat, m.mat, keypoints, descriptors, use_provided);
    }
    // The returned keypoints are the vector as the library left it after the call, built as new
    // cv2.KeyPoint objects rather than the caller's.
    return py::make_tuple(toKeyPoints(keypoints), descriptorArray(descriptors));
  }

  std::mutex _mutex;
  cv::Ptr<lumaweave::SURF> _surf;
};

// argv for the library's flag parsers: a program name, then the flags. No flags means the
// defaults, reached through a flag that restates one (the parsers refuse an empty list).
std::vector<std::string> argvFor(const std::vector<std::string>& flags, const char* neutral_flag,
                                 const char* neutral_value) {
  // Example: no flags with "--try_cuda", "no" gives {"lumaweave", "--try_cuda", "no"}; flags
  // {"--features", "orb"} give {"lumaweave", "--features", "orb"}.
  std::vector<std::string> args{"lumaweave"};
  if (flags.empty()) {
    args.push_back(neutral_flag);
    args.push_back(neutral_value);
  }
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

template <class Settings>
Settings parseFlags(const std::vector<std::string>& args, const char* what) {
  std::vector<char*> argv;
  // The pointers point into args, which outlives the Settings construction. argv ends with a null
  // entry, as main's does, and argc counts only the strings.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  try {
    return Settings(int(args.size()), argv.data());
  } catch (const std::exception& e) {
    // Any exception from the flag parser becomes a ValueError naming the stitcher, e.g.
    // "DetailedStitcher flags refused: ...".
    throw py::value_error(std::string(what) + " flags refused: " + e.what());
  }
}

std::vector<cv::Mat> stillImages(py::object images, std::vector<HostImage>& keep) {
  // An ndarray also passes the sequence check, so without this test a single image would be read
  // row by row as many images.
  if (py::isinstance<py::array>(images)) {
    throw py::type_error("images must be a sequence of uint8 BGR arrays, got one ndarray (wrap it in a list)");
  }
  // str and bytes are sequences too, and are rejected here rather than failing element by element.
  if (!py::isinstance<py::sequence>(images) || py::isinstance<py::str>(images) || py::isinstance<py::bytes>(images)) {
    throw py::type_error("images must be a sequence of uint8 BGR arrays, got " +
                         std::string(py::str(images.get_type().attr("__name__"))));
  }
  std::vector<cv::Mat> mats;
  size_t i = 0;
  for (py::handle h : py::reinterpret_borrow<py::sequence>(images)) {
    const std::string what = "images[" + std::to_string(i++) + "]";
    // keep holds every HostImage, packed copies included, so the returned Mats stay valid. An
    // error names the element, e.g. "images[2]".
    keep.push_back(hostImage(h, what.c_str(), {3}));
    mats.push_back(keep.back().mat);
  }
  return mats;
}

class PyDetailedStitcher {
 public:
  // Bad flags raise ValueError here, so no object is created.
  explicit PyDetailedStitcher(const std::vector<std::string>& flags)
      : _stitcher(parseFlags<lumaweave::DetailedStitcher::Settings>(argvFor(flags, "--try_cuda", "no"),
                                                                    "DetailedStitcher")) {}

  py::tuple stitch(py::object images, unsigned long stamp) {
    std::vector<HostImage> keep;
    // keep must live until Stitch returns, since mats point into the arrays it holds.
    std::vector<cv::Mat> mats = stillImages(images, keep);
    cv::Mat out;
    bool ok;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_mutex);
      ok = _stitcher.Stitch(mats, out, stamp);
    }
    // A failure and an empty panorama both give (False, None).
    if (!ok || out.empty()) return py::make_tuple(false, py::none());
    return py::make_tuple(true, toArray(out));
  }

  std::string description() const { return _stitcher.settings().description(); }

 private:
  std::mutex _mutex;
  lumaweave::DetailedStitcher _stitcher;
};

class PyImageStitcher {
 public:
  explicit PyImageStitcher(const std::vector<std::string>& flags)
      : _stitcher(parseFlags<lumaweave::ImageStitcher::Settings>(argvFor(flags, "--mode", "panorama"),
                                                                 "ImageStitcher")) {}

  py::tuple stitch(py::object images) {
    std::vector<HostImage> keep;
    // Same flow as DetailedStitcher.stitch, without a stamp.
    std::vector<cv::Mat> mats = stillImages(images, keep);
    cv::Mat out;
    bool ok;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_mutex);
      ok = _stitcher.Stitch(mats, out);
    }
    if (!ok || out.empty()) return py::make_tuple(false, py::none());
    return py::make_tuple(true, toArray(out));
  }

  std::string description() const { return _stitcher.settings().description(); }
  bool divideImages() const { return _stitcher.settings().divide_images; }
  // Any mode other than SCANS is reported as "panorama".
  std::string mode() const { return _stitcher.settings().mode == cv::Stitcher::SCANS ? "scans" : "panorama"; }

 private:
  std::mutex _mutex;
  lumaweave::ImageStitcher _stitcher;
};

}  // namespace

void registerFeatures(py::module_& m) {
  // The constructor, SURF.create and SURF_create share cv2's parameter names and defaults, and
  // both factories return a new object that Python owns. The getters and setters reach the
  // detector directly through surf().
  py::class_<PySURF>(m, "SURF", R"doc(
SURF keypoints and descriptors, with the habits of cv2's detectors:

    surf = lumaweave.SURF_create(hessianThreshold=300)
    keypoints, descriptors = surf.detectAndCompute(gray, None)   # tuple of cv2.KeyPoint, float32 (N, 64)

Images are uint8 arrays, grey (H, W) or BGR / BGRA (converted to grey). The GIL is released
while the library works.
)doc")
      .def(py::init<double, int, int, bool, bool>(), py::arg("hessianThreshold") = 100, py::arg("nOctaves") = 4,
           py::arg("nOctaveLayers") = 3, py::arg("extended") = false, py::arg("upright") = false)
      .def_static(
          "create",
          [](double h, int o, int l, bool e, bool u) { return std::make_unique<PySURF>(h, o, l, e, u); },
          py::arg("hessianThreshold") = 100, py::arg("nOctaves") = 4, py::arg("nOctaveLayers") = 3,
          py::arg("extended") = false, py::arg("upright") = false)
      .def("detect", &PySURF::detect, py::arg("image"), py::arg("mask") = py::none(),
           "Keypoints of the image (tuple of cv2.KeyPoint); mask: None or uint8 (H, W), non-zero where to search.")
      .def("compute", &PySURF::compute, py::arg("image"), py::arg("keypoints"),
           "Descriptors of the given keypoints: (keypoints, descriptors).")
      .def("detectAndCompute", &PySURF::detectAndCompute, py::arg("image"), py::arg("mask") = py::none(),
           py::arg("keypoints") = py::none(), py::arg("useProvidedKeypoints") = false,
           "(keypoints, descriptors): descriptors float32 (N, descriptorSize()), None when there are no keypoints.")
      .def("descriptorSize", [](PySURF& s) { return s.surf().descriptorSize(); })
      .def("descriptorType", [](PySURF& s) { return s.surf().descriptorType(); })
      .def("defaultNorm", [](PySURF& s) { return s.surf().defaultNorm(); })
      .def("getDefaultName", [](PySURF& s) { return std::string(s.surf().getDefaultName()); })
      .def("getHessianThreshold", [](PySURF& s) { return s.surf().getHessianThreshold(); })
      .def("setHessianThreshold", [](PySURF& s, double v) { s.surf().setHessianThreshold(v); })
      .def("getNOctaves", [](PySURF& s) { return s.surf().getNOctaves(); })
      .def("setNOctaves", [](PySURF& s, int v) { s.surf().setNOctaves(v); })
      .def("getNOctaveLayers", [](PySURF& s) { return s.surf().getNOctaveLayers(); })
      .def("setNOctaveLayers", [](PySURF& s, int v) { s.surf().setNOctaveLayers(v); })
      .def("getExtended", [](PySURF& s) { return s.surf().getExtended(); })
      .def("setExtended", [](PySURF& s, bool v) { s.surf().setExtended(v); })
      .def("getUpright", [](PySURF& s) { return s.surf().getUpright(); })
      .def("setUpright", [](PySURF& s, bool v) { s.surf().setUpright(v); });

  m.def(
      "SURF_create",
      [](double h, int o, int l, bool e, bool u) { return std::make_unique<PySURF>(h, o, l, e, u); },
      py::arg("hessianThreshold") = 100, py::arg("nOctaves") = 4, py::arg("nOctaveLayers") = 3,
      py::arg("extended") = false, py::arg("upright") = false, "A SURF detector, as cv2.xfeatures2d.SURF_create.");
}

void registerOffline(py::module_& m) {
  // flags default to an empty list, which argvFor turns into the neutral "--try_cuda no".
  py::class_<PyDetailedStitcher>(m, "DetailedStitcher", R"doc(
Still-image stitcher driving OpenCV's stitching stages one by one, configured by the flags of
the C++ class (see description()):

    ok, pano = lumaweave.DetailedStitcher(["--features", "orb", "--warp", "cylindrical"]).stitch(images)

No flags: the defaults. Bad flags raise ValueError. stitch() releases the GIL and returns
(True, panorama) or (False, None) (the reason goes to standard error).
)doc")
      .def(py::init<const std::vector<std::string>&>(), py::arg("flags") = std::vector<std::string>())
      .def("stitch", &PyDetailedStitcher::stitch, py::arg("images"), py::arg("stamp") = 0,
           "Stitches a sequence of BGR uint8 arrays: (ok, panorama).")
      .def("description", &PyDetailedStitcher::description, "The flags' help text.");

  // Same pattern with "--mode panorama" as the neutral flag; mode and divide_images read back the
  // parsed settings.
  py::class_<PyImageStitcher>(m, "ImageStitcher", R"doc(
OpenCV's one-call stitcher in panorama or scans mode (flags "--mode panorama|scans", "--d3"):

    ok, pano = lumaweave.ImageStitcher(["--mode", "scans"]).stitch(images)
)doc")
      .def(py::init<const std::vector<std::string>&>(), py::arg("flags") = std::vector<std::string>())
      .def("stitch", &PyImageStitcher::stitch, py::arg("images"), "Stitches BGR uint8 arrays: (ok, panorama).")
      .def("description", &PyImageStitcher::description, "The flags' help text.")
      .def_property_readonly("mode", &PyImageStitcher::mode)
      .def_property_readonly("divide_images", &PyImageStitcher::divideImages);
}

}  // namespace lwpy
