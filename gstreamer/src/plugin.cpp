// The "lumaweave" plugin: the rig's stitcher as a GStreamer element.
#include <gst/gst.h>

#include "gstlumaweavestitch.hpp"

#ifndef PACKAGE
#define PACKAGE "lumaweave"
#endif

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "lumaweavestitch", GST_RANK_NONE, LUMAWEAVE_TYPE_STITCH);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lumaweave,
                  "Live stitching of a fixed two-camera rig (liblumaweave)", plugin_init, LWGST_VERSION, "LGPL",
                  "lumaweave", "https://localhost/lumaweave")
