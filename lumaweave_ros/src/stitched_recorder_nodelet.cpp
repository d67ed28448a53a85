// A consumer of the stitched image in the same manager, as an encoder would sit there: writes
// stitched/image to a video file (~path, MJPG at ~fps), or only counts the images when ~path is
// empty. Takes the stitcher's message as a shared pointer; never copies it into a message.
#include <mutex>

#include <cv_bridge/cv_bridge.h>
#include <nodelet/nodelet.h>
#include <opencv2/videoio.hpp>
#include <pluginlib/class_list_macros.hpp>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>

namespace lumaweave_ros {

class StitchedRecorderNodelet : public nodelet::Nodelet {
 public:
  ~StitchedRecorderNodelet() override {
    _sub.shutdown();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_writer.isOpened()) {
      _writer.release();  // finishes the file
      NODELET_INFO_STREAM(getName() << ": " << _images << " stitched images written to " << _path);
    }
  }

 private:
  void onInit() override {
    _path = getPrivateNodeHandle().param<std::string>("path", "");
    _fps = getPrivateNodeHandle().param("fps", 30.0);
    _sub = getNodeHandle().subscribe("stitched/image", 2, &StitchedRecorderNodelet::onImage, this);
  }

  void onImage(const sensor_msgs::ImageConstPtr& msg) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_images;
    if (_path.empty() || _failed) return;
    cv_bridge::CvImageConstPtr image;
    try {
      image = cv_bridge::toCvShare(msg, "bgr8");
    } catch (const std::exception& e) {
      NODELET_ERROR_STREAM_THROTTLE(1.0, getName() << ": cannot take the image: " << e.what());
      return;
    }
    if (!_writer.isOpened() &&
        !_writer.open(_path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), _fps, image->image.size())) {
      NODELET_ERROR_STREAM(getName() << ": cannot write video file '" << _path << "'");
      _failed = true;
      return;
    }
    _writer.write(image->image);
  }

  std::string _path;
  double _fps = 30;
  ros::Subscriber _sub;
  std::mutex _mutex;
  cv::VideoWriter _writer;
  bool _failed = false;
  unsigned long _images = 0;
};

}  // namespace lumaweave_ros

PLUGINLIB_EXPORT_CLASS(lumaweave_ros::StitchedRecorderNodelet, nodelet::Nodelet)
