// lumaweave-pano: stitches still images into one panorama.
//
//   lumaweave-pano                          built-in demo: views rendered from a real photo
//   lumaweave-pano [flags] OUTPUT IMAGE...  the detailed stitcher with its flags
//   lumaweave-pano --simple [--mode panorama|scans] [--d3] OUTPUT IMAGE...   cv::Stitcher
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cli_args.hpp"
#include "cli_console.hpp"
#include "cli_output.hpp"
#include "cli_signals.hpp"
#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"
#include "pano_views.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using lwapps::Option;

// Elapsed seconds as a double, for the timing lines.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const kUsage =
    "usage: lumaweave-pano [flags] [--verbose] OUTPUT IMAGE...\n"
    "       lumaweave-pano --simple [--mode (panorama|scans)] [--d3] OUTPUT IMAGE...\n"
    "       lumaweave-pano            (built-in demo: views rendered from a real photo)\n"
    "Stitches the images (two or more, overlapping) into one panorama written to OUTPUT (under a\n"
    "temporary name until it is finished; never over one of the images). Without --simple the\n"
    "detailed stitcher runs stage by stage with the flags below (--verbose shows every step's\n"
    "figures); with --simple OpenCV's one-call stitcher runs with its own flags. --version.\n\n";

const std::string kName = "lumaweave-pano";

// Exit code 1 for failed work; usage errors pass 2.
int fail(const std::string& message, int code = 1) { return lwapps::fail(kName, message, code); }

// The flags of both stitchers with what each takes. Enumerations are checked by the stitchers'
// own parsers (their texts); numbers are checked here, whole and in the range they can use.
std::vector<Option> panoOptions() {
  // Accepts any number that parsed whole and finite.
  auto any = [](double) { return true; };
  // Every flag here except --simple and --verbose is passed on, as text and in order, to the
  // chosen stitcher's settings parser.
  return {
      Option::flag("--simple"),
      Option::flag("--verbose"),
      Option::flag("--preview"),
      Option::word("--try_cuda", "yes or no", "Bad --try_cuda flag value"),
      Option::number("--work_megapix", [](double v) { return v != 0; },
                     "megapixels, more than 0 (or negative for full resolution)"),
      Option::number("--seam_megapix", any, "a number of megapixels"),
      Option::number("--compose_megapix", [](double v) { return v <= 0 || v >= 1e-3; },
                     "megapixels, at least 0.001 (or 0 or negative for full resolution)"),
      // Names are checked here too: a name the stitcher does not know is most likely the
      // output file taken as the value.
      Option::choice("--features", {"surf", "orb", "sift", "akaze"}),
      Option::word("--matcher", "homography or affine", "Bad --matcher flag value"),
      Option::word("--estimator", "homography or affine", "Bad --estimator flag value"),
      Option::number("--match_conf", [](double v) { return v >= 0 && v <= 1; }, "a confidence from 0 to 1"),
      Option::number("--conf_thresh", [](double v) { return v >= 0; }, "a confidence threshold, 0 or more"),
      Option::choice("--ba", {"no", "reproj", "ray", "affine"}),
      Option::word("--ba_refine_mask", "a mask of five characters", "Incorrect refinement mask length."),
      Option::word("--wave_correct", "no, horiz or vert", "Bad --wave_correct flag value"),
      Option::choice("--warp", {"affine", "plane", "cylindrical", "spherical", "fisheye", "stereographic",
                                "compressedPlaneA2B1", "compressedPlaneA1.5B1", "compressedPlanePortraitA2B1",
                                "compressedPlanePortraitA1.5B1", "paniniA2B1", "paniniA1.5B1", "paniniPortraitA2B1",
                                "paniniPortraitA1.5B1", "mercator", "transverseMercator"}),
      Option::word("--expos_comp", "an exposure compensation method", "Bad exposure compensation method"),
      Option::integer("--expos_comp_nr_feeds", 1, 100, "a whole number of feeds from 1 to 100"),
      Option::integer("--expos_comp_nr_filtering", 0, 100, "a whole number of iterations from 0 to 100"),
      Option::integer("--expos_comp_block_size", 4, 65536, "a block size in pixels from 4 to 65536"),
      Option::word("--seam", "a seam estimation method", "Bad seam finding method"),
      Option::word("--blend", "no, feather or multiband", "Bad blending method"),
      Option::integer("--rangewidth", 1, INT_MAX, "a whole number of images, 1 or more (or -1 for all)", {-1}),
      Option::number("--blend_strength", [](double v) { return v >= 0 && v <= 100; }, "a strength from 0 to 100"),
      Option::word("--mode", "panorama or scans", "Bad --mode flag value"),
      Option::flag("--d3"),
  };
}

// The flags given, as an argument vector for the settings parsers (program name first).
struct Args {
  // Starts with the program name, as in argv, for the settings parsers. A size of 1 means no flags
  // were given.
  std::vector<std::string> flags{"lumaweave-pano"};
  std::vector<std::string> positional;
  bool simple = false, verbose = false;
};

std::vector<char*> argvOf(std::vector<std::string>& v) {
  std::vector<char*> out;
  // The pointers point into the strings of v, so v must stay alive and unchanged while they are
  // used. The trailing nullptr mirrors argv[argc].
  for (std::string& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// The stage lines of the detailed stitcher ("Finding features, time: 0.1 sec"), the program's
// progress when the rest of its output is not asked for.
bool isStage(const std::string& line) {
  // rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
  return line.find(", time: ") != std::string::npos || line.rfind("Finished, total time: ", 0) == 0 ||
         line.rfind("Warper, type: ", 0) == 0;
}

// output must already be created. The panorama is written to output.temp() and committed, and the
// return value is the exit status. result, when given, receives the panorama for the demo's
// scoring.
int stitchAndWrite(const Args& args, const std::vector<cv::Mat>& images, lwapps::PendingFile& output,
                   cv::Mat* result = nullptr) {
  // A copy, because default flags may be appended below.
  std::vector<std::string> flags = args.flags;
  cv::Mat pano;
  const auto t = Clock::now();
  bool stitched = false;
  std::string flag_error;
  // Used both by runInterruptible when a signal arrives during the call, after which the process
  // exits, and after the call for a late signal. discard removes the temporary so no partial
  // output remains.
  auto interrupted = [&output] {
    output.discard();
    std::cout << "interrupted after 0 frames: the panorama was not finished, nothing written" << std::endl;
  };
  // The library's messages are collected. Without --verbose, only the stage timing lines chosen by
  // isStage are printed as progress.
  lwapps::quietly(args.verbose, [&] {
    lwapps::runInterruptible([&] {
      try {
        if (args.simple) {
          lumaweave::ImageStitcher::Settings settings;
          // The settings are parsed only when flags were given; otherwise the default Settings are
          // used.
          if (flags.size() > 1) {
            std::vector<char*> av = argvOf(flags);
            settings = lumaweave::ImageStitcher::Settings(int(flags.size()), av.data());
          }
          std::cout << "Simple stitcher, mode: " << (settings.mode == cv::Stitcher::SCANS ? "scans" : "panorama")
                    << std::endl;
          stitched = lumaweave::ImageStitcher(settings).Stitch(images, pano);
          if (stitched) std::cout << "Stitching, time: " << since(t) << " sec" << std::endl;
        } else {
          // These are the same arguments --help uses to describe the defaults, so a run with no
          // flags uses the settings listed there.
          if (flags.size() == 1) flags.insert(flags.end(), {"--try_cuda", "no"});  // the defaults
          std::vector<char*> av = argvOf(flags);
          // The parser may throw on a value it refuses. That exception is caught below and
          // reported with exit code 2.
          const lumaweave::DetailedStitcher::Settings settings(int(flags.size()), av.data());
          if (settings.try_cuda)
            std::cout << "Note: this OpenCV has no CUDA modules; --try_cuda yes runs the CPU classes." << std::endl;
          stitched = lumaweave::DetailedStitcher(settings).Stitch(images, pano);
        }
      } catch (const std::exception& e) {
        // The exception is caught inside the worker thread and carried out through flag_error. It
        // never reaches runInterruptible's rethrow.
        flag_error = e.what();
      }
    }, interrupted);
  }, isStage);
  // Bad flags get exit code 2, the same as parse errors.
  if (!flag_error.empty()) return fail("bad flags: " + flag_error + " (see --help)", 2);
  // A signal between the call's end and this point.
  if (lwapps::interrupted()) {
    interrupted();
    return lwapps::interruptedStatus();
  }
  // A failed stitch leaves the temporary file to the caller's PendingFile, whose destructor
  // removes it.
  if (!stitched) return fail("stitching failed");
  const auto tw = Clock::now();
  std::string error;
  // imwrite picks the encoder from the extension of temp(), which PendingFile kept the same as the
  // final name's.
  if (!cv::imwrite(output.temp(), pano)) return fail("cannot write " + output.path());
  if (!output.commit(error)) return fail(error);
  std::cout << "Writing " << output.path() << " (" << pano.cols << "x" << pano.rows << "), time: " << since(tw)
            << " sec" << std::endl;
  if (result) *result = pano;
  return 0;
}

// The demo renders views of a photo, writes them to pano_demo/, stitches them with the default
// detailed settings and, when a reference panorama can be rendered, scores the result against it.
int demo(bool verbose) {
  // The photo is read from the folder named by LUMAWEAVE_OPENCV_DATA.
  const std::string photo_path = std::string(LUMAWEAVE_OPENCV_DATA) + "/leuvenA.jpg";
  const cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
  if (photo.empty()) return fail("demo: cannot read " + photo_path + " (install opencv-doc)");
  const std::string dir = "pano_demo";
  std::error_code ec;
  // An existing folder is not an error, so a repeated demo reuses it.
  fs::create_directories(dir, ec);
  if (ec) return fail("demo: cannot create " + dir + ": " + ec.message());

  const lwrig::PanoViews views(photo);
  std::vector<std::string> names;
  for (size_t i = 0; i < views.views().size(); ++i) {
    // The names view0.jpg, view1.jpg and so on are kept to print the equivalent command at the
    // end.
    names.push_back(dir + "/view" + std::to_string(i) + ".jpg");
    if (!cv::imwrite(names.back(), views.views()[i])) return fail("demo: cannot write " + names.back());
  }
  std::cout << "Demo: " << views.views().size() << " views of " << photo_path << " panned by 25 degrees" << std::endl;
  // Only the program name is in flags, so the detailed stitcher runs with its defaults, not the
  // simple one.
  Args args;
  args.verbose = verbose;
  cv::Mat pano;
  // The name is built inside the demo folder, so it cannot be one of the inputs and needs no
  // checkOutput.
  lwapps::PendingFile output(dir + "/pano.jpg");
  std::string error;
  if (!output.create(error)) return fail("demo: " + error);
  // A non-zero status is returned unchanged. The PendingFile's destructor removes any uncommitted
  // temporary.
  if (int rc = stitchAndWrite(args, views.views(), output, &pano)) return rc;

  cv::Mat truth, covered;
  // Scoring happens only when the reference panorama can be rendered; otherwise the demo still
  // succeeds.
  if (views.truth("spherical", float(views.setup().focal), truth, covered)) {
    const lwrig::PanoScore s = lwrig::scorePanorama(pano, truth, covered);
    std::cout << "Against the panorama rendered from the photo: PSNR " << s.psnr << " dB, scene point error "
              << s.point_error << " px (" << s.inliers << " points), holes " << 100 * s.holes << " %" << std::endl;
    // The reference image is an extra output, and its write result is not checked.
    cv::imwrite(dir + "/truth.jpg", truth);
  }
  std::cout << "Again from the files: lumaweave-pano out.jpg";
  for (const std::string& n : names) std::cout << " " << n;
  std::cout << std::endl;
  return 0;
}

}  // namespace

// The steps run in order: parse, answer --help, --version or an error, collect the flags to pass
// on, install the signal handlers, then either run the demo or check the output, create its
// temporary, read the images and stitch.
int main(int argc, char** argv) {
  lwapps::setProgram(kName);
  lwapps::CommandLine cl(kName, panoOptions());
  const auto status = cl.parse(argc, argv);
  if (status == lwapps::CommandLine::kHelp) {
    // The default detailed settings are built from the same arguments a no-flag run uses, only to
    // print their description.
    std::vector<std::string> defaults{"lumaweave-pano", "--try_cuda", "no"};
    std::vector<char*> av = argvOf(defaults);
    std::cout << kUsage << lumaweave::DetailedStitcher::Settings(3, av.data()).description()
              << "\nSimple stitcher (--simple) " << lumaweave::ImageStitcher::Settings().description();
    return 0;
  }
  // --help was answered above, so finish handles only --version and errors here, and the help text
  // is not needed.
  if (status != lwapps::CommandLine::kRun) return lwapps::finish(cl, status, kName, "");
  Args args;
  args.simple = cl.has("--simple");
  args.verbose = cl.has("--verbose");
  // given() holds flags followed by their values. --simple and --verbose are switches with no
  // value entry, so dropping their names keeps every other flag paired with its value.
  for (const std::string& g : cl.given())
    if (g != "--simple" && g != "--verbose") args.flags.push_back(g);
  args.positional = cl.positional();
  lwapps::catchInterrupts();
  // The demo runs only when nothing but --simple or --verbose was given. For example,
  // "lumaweave-pano --verbose" runs the demo with verbose output.
  if (args.positional.empty() && args.flags.size() == 1) return demo(args.verbose);
  // Flags without any OUTPUT are a usage error, exit 2.
  if (args.positional.size() < 1) return fail("no OUTPUT given (see --help)", 2);
  const std::string output = args.positional[0];
  const std::vector<std::string> inputs(args.positional.begin() + 1, args.positional.end());
  std::string error;
  // The output is checked before any temporary file is created beside it.
  if (!lwapps::checkOutput(output, inputs, false, error)) return fail(error);
  // haveImageWriter decides from the file name's extension whether OpenCV has an encoder for it.
  if (!cv::haveImageWriter(output)) return fail("cannot write " + output + ": not an image file name OpenCV can write");
  lwapps::PendingFile pending(output);
  // The temporary is created before the images are decoded, so an unwritable folder is reported
  // first.
  if (!pending.create(error)) return fail(error);
  const auto t = Clock::now();
  std::vector<cv::Mat> images;
  for (const std::string& name : inputs) {
    // On every early return from here on, the PendingFile's destructor removes the temporary file.
    if (!fs::exists(name)) return fail("input not found: " + name);
    if (fs::is_directory(name)) return fail("input is a folder, not an image: " + name);
    cv::Mat img;
    {
      // The block limits OpenCV's silence to the read, so the program's own message below still
      // explains the failure.
      const lwapps::QuietOpenCV quiet;
      img = cv::imread(name, cv::IMREAD_COLOR);
    }
    if (img.empty()) return fail("cannot read image: " + name);
    images.push_back(img);
  }
  // OUTPUT is not counted: "lumaweave-pano out.jpg a.jpg" reads one image and stops here.
  if (images.size() < 2)
    return fail("too few images: " + std::to_string(images.size()) + " (a panorama needs two or more)");
  std::cout << "Reading " << images.size() << " images, time: " << since(t) << " sec" << std::endl;
  return stitchAndWrite(args, images, pending);
}
