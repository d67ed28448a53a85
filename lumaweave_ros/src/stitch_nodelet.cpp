// The stitching node as a nodelet: in one manager with the camera driver and the consumers,
// frames and the stitched image are handed over as shared pointers, never serialised.
#include <memory>

#include <nodelet/nodelet.h>
#include <pluginlib/class_list_macros.hpp>

#include "stitch_node.hpp"

namespace lumaweave_ros {

class StitchNodelet : public nodelet::Nodelet {
 private:
  void onInit() override {
    try {
      _node = std::make_unique<StitchNode>(getMTNodeHandle(), getMTPrivateNodeHandle());
    } catch (const std::exception& e) {
      NODELET_FATAL_STREAM(getName() << " cannot start: " << e.what());
      throw;
    }
  }

  std::unique_ptr<StitchNode> _node;
};

}  // namespace lumaweave_ros

PLUGINLIB_EXPORT_CLASS(lumaweave_ros::StitchNodelet, nodelet::Nodelet)
