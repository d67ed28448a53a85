// lumaweave-pano: stitches still images into one panorama.
//
//   lumaweave-pano                          built-in demo: views rendered from a real photo
//   lumaweave-pano [flags] OUTPUT IMAGE...  the detailed stitcher with its flags
//   lumaweave-pano --simple [--mode panorama|scans] [--d3] OUTPUT IMAGE...   cv::Stitcher
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"
#include "pano_views.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const kUsage =
    "usage: lumaweave-pano [flags] OUTPUT IMAGE...\n"
    "       lumaweave-pano --simple [--mode (panorama|scans)] [--d3] OUTPUT IMAGE...\n"
    "       lumaweave-pano            (built-in demo: views rendered from a real photo)\n"
    "Stitches the images (two or more, overlapping) into one panorama written to OUTPUT.\n"
    "Without --simple the detailed stitcher runs stage by stage with the flags below; with\n"
    "--simple OpenCV's one-call stitcher runs with its own flags.\n\n";

int fail(const std::string& message) {
  std::cerr << "lumaweave-pano: " << message << std::endl;
  return 1;
}

// The flags given, as an argument vector for the settings parsers (program name first).
struct Args {
  std::vector<std::string> flags{"lumaweave-pano"};
  std::vector<std::string> positional;
  bool simple = false, help = false;
};

Args split(int argc, char** argv) {
  static const std::set<std::string> no_value{"--preview", "--d3"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--simple") {
      a.simple = true;
    } else if (arg.rfind("--", 0) == 0) {
      a.flags.push_back(arg);
      // A flag's value follows it; a missing one is left for the parser to refuse.
      if (!no_value.count(arg) && i + 1 < argc) a.flags.push_back(argv[++i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

std::vector<char*> argvOf(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

int stitchAndWrite(const Args& args, const std::vector<cv::Mat>& images, const std::string& output,
                   cv::Mat* result = nullptr) {
  std::vector<std::string> flags = args.flags;
  cv::Mat pano;
  const auto t = Clock::now();
  try {
    if (args.simple) {
      lumaweave::ImageStitcher::Settings settings;
      if (flags.size() > 1) {
        std::vector<char*> av = argvOf(flags);
        settings = lumaweave::ImageStitcher::Settings(int(flags.size()), av.data());
      }
      std::cout << "Simple stitcher, mode: " << (settings.mode == cv::Stitcher::SCANS ? "scans" : "panorama")
                << std::endl;
      if (!lumaweave::ImageStitcher(settings).Stitch(images, pano)) return fail("stitching failed");
      std::cout << "Stitching, time: " << since(t) << " sec" << std::endl;
    } else {
      if (flags.size() == 1) flags.insert(flags.end(), {"--try_cuda", "no"});  // the defaults
      std::vector<char*> av = argvOf(flags);
      const lumaweave::DetailedStitcher::Settings settings(int(flags.size()), av.data());
      if (settings.try_cuda)
        std::cout << "Note: this OpenCV has no CUDA modules; --try_cuda yes runs the CPU classes." << std::endl;
      if (!lumaweave::DetailedStitcher(settings).Stitch(images, pano)) return fail("stitching failed");
    }
  } catch (const std::exception& e) {
    return fail(std::string("bad flags: ") + e.what() + " (see --help)");
  }
  const auto tw = Clock::now();
  if (!cv::imwrite(output, pano)) return fail("cannot write " + output);
  std::cout << "Writing " << output << " (" << pano.cols << "x" << pano.rows << "), time: " << since(tw) << " sec"
            << std::endl;
  if (result) *result = pano;
  return 0;
}

int demo() {
  const std::string photo_path = std::string(LUMAWEAVE_OPENCV_DATA) + "/leuvenA.jpg";
  const cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
  if (photo.empty()) return fail("demo: cannot read " + photo_path + " (install opencv-doc)");
  const std::string dir = "pano_demo";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("demo: cannot create " + dir + ": " + ec.message());

  const lwrig::PanoViews views(photo);
  std::vector<std::string> names;
  for (size_t i = 0; i < views.views().size(); ++i) {
    names.push_back(dir + "/view" + std::to_string(i) + ".jpg");
    if (!cv::imwrite(names.back(), views.views()[i])) return fail("demo: cannot write " + names.back());
  }
  std::cout << "Demo: " << views.views().size() << " views of " << photo_path << " panned by 25 degrees" << std::endl;
  Args args;
  cv::Mat pano;
  const std::string output = dir + "/pano.jpg";
  if (int rc = stitchAndWrite(args, views.views(), output, &pano)) return rc;

  cv::Mat truth, covered;
  if (views.truth("spherical", float(views.setup().focal), truth, covered)) {
    const lwrig::PanoScore s = lwrig::scorePanorama(pano, truth, covered);
    std::cout << "Against the panorama rendered from the photo: PSNR " << s.psnr << " dB, scene point error "
              << s.point_error << " px (" << s.inliers << " points), holes " << 100 * s.holes << " %" << std::endl;
    cv::imwrite(dir + "/truth.jpg", truth);
  }
  std::cout << "Again from the files: lumaweave-pano out.jpg";
  for (const std::string& n : names) std::cout << " " << n;
  std::cout << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return demo();
  const Args args = split(argc, argv);
  if (args.help) {
    std::vector<std::string> defaults{"lumaweave-pano", "--try_cuda", "no"};
    std::vector<char*> av = argvOf(defaults);
    std::cout << kUsage << lumaweave::DetailedStitcher::Settings(3, av.data()).description()
              << "\nSimple stitcher (--simple) " << lumaweave::ImageStitcher::Settings().description();
    return 0;
  }
  if (args.positional.size() < 1) return fail("no OUTPUT given (see --help)");
  const std::string output = args.positional[0];
  if (!cv::haveImageWriter(output)) return fail("cannot write " + output + ": not an image file name OpenCV can write");
  const auto t = Clock::now();
  std::vector<cv::Mat> images;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    const std::string& name = args.positional[i];
    if (!fs::exists(name)) return fail("input not found: " + name);
    cv::Mat img = cv::imread(name, cv::IMREAD_COLOR);
    if (img.empty()) return fail("cannot read image: " + name);
    images.push_back(img);
  }
  if (images.size() < 2)
    return fail("too few images: " + std::to_string(images.size()) + " (a panorama needs two or more)");
  std::cout << "Reading " << images.size() << " images, time: " << since(t) << " sec" << std::endl;
  return stitchAndWrite(args, images, output);
}
