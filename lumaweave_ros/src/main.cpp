/*
 * Starts the stitching node, makes SIGTERM request the same orderly shutdown as SIGINT, and spins
 * until shutdown; a node that throws while starting is logged as fatal and the process exits with
 * 1.
 */
#include <ros/ros.h>
#include <signal.h>

#include <memory>

#include "stitch_node.hpp"

namespace {

// What roscpp does on SIGINT; supervisors stop the node with SIGTERM.
void request_shutdown(int) { ros::requestShutdown(); }

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "lumaweave_node");

  struct sigaction action {};
  action.sa_handler = request_shutdown;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);

  int exit_code = 0;
  {
    ros::NodeHandle nh;
    ros::NodeHandle pnh("~");
    std::unique_ptr<lumaweave_ros::StitchNode> node;
    try {
      node = std::make_unique<lumaweave_ros::StitchNode>(nh, pnh);
      ros::spin();
    } catch (const std::exception& e) {
      ROS_FATAL_STREAM("lumaweave_node cannot start: " << e.what());
      exit_code = 1;
    }
    // The node is destroyed inside the scope, while both node handles still exist.
    node.reset();
  }
  return exit_code;
}
