// For the command-line tests: how many frames of a video decode, and how many its header
// announces ("<decoded> <header>"; "unreadable" when it does not open).
#include <cstdio>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::VideoCapture cap(argv[1], cv::CAP_FFMPEG);
  if (!cap.isOpened()) {
    std::printf("unreadable\n");
    return 1;
  }
  const long header = long(cap.get(cv::CAP_PROP_FRAME_COUNT));
  long decoded = 0;
  cv::Mat frame;
  while (cap.read(frame) && !frame.empty()) ++decoded;
  std::printf("%ld %ld\n", decoded, header);
  return 0;
}
