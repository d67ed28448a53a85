// Internal to the element: its state and what its files share. One file a concern:
// gstlumaweavestitch.cpp pairs the cameras' frames and stitches them; stitch_output.cpp
// negotiates the output and moves stitched frames out through page-locked pools;
// stitch_properties.cpp holds the element's properties.
#pragma once

#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "gstlumaweavestitch.hpp"
#include "lumaweave/cuda/gpumat.hpp"
#include "stitch_engine.hpp"

GST_DEBUG_CATEGORY_EXTERN(lumaweave_stitch_debug);
#define GST_CAT_DEFAULT lumaweave_stitch_debug

namespace lwgst {

// A pair on its way through the pipeline: the timing its output buffer gets.
struct PairTiming {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
};

struct StitchPrivate {
  // Properties (object lock).
  std::string settings;
  int seamless = -1;
  int fused = -1;
  bool async = false;
  std::atomic<guint64> drops{0};
  std::atomic<guint64> stitched{0};
  std::atomic<guint64> stitch_ns{0};

  // Streaming thread.
  GstAggregatorPad* pads[2] = {nullptr, nullptr};  // owned by the element
  GstVideoInfo in_info[2];
  bool have_info[2] = {false, false};
  std::unique_ptr<StitchEngine> engine;
  bool negotiated = false;
  std::atomic<bool> renegotiate{false};
  GstVideoInfo out_info;
  GstVideoFormat last_in_format = GST_VIDEO_FORMAT_UNKNOWN;
  gint fps_n = 0, fps_d = 1;
  uint64_t next_tag = 0;
  std::map<uint64_t, PairTiming> timings;

  // Stitched frames waiting to leave (filled by the engine's output, on the pipeline's thread
  // in async mode; emptied by the streaming thread).
  std::mutex ready_mutex;
  std::deque<std::pair<uint64_t, GstBuffer*>> ready;
  GstBufferPool* out_pool = nullptr;  // read by the output side; replaced only when nothing is in flight
  lumaweave::cuda::GpuMat converted;  // output conversions (one side uses it at a time)
  cv::Mat host_converted;
};

}  // namespace lwgst

struct _LumaweaveStitch {
  GstAggregator parent;
  lwgst::StitchPrivate* priv;
};

namespace lwgst {

inline StitchPrivate* P(gpointer self) { return LUMAWEAVE_STITCH(self)->priv; }

// stitch_output.cpp
// Writes one stitched image into a buffer of the negotiated output and queues it.
void deliver(LumaweaveStitch* self, const lumaweave::cuda::GpuMat& image, bool rgba, uint64_t tag);
void clearReady(StitchPrivate* p);
// Pushes the stitched frames that are ready, in order, with their pairs' timing.
GstFlowReturn pushReady(LumaweaveStitch* self);
// Async mode: waits for every pair in flight and pushes it.
GstFlowReturn drain(LumaweaveStitch* self);
// Chooses the output caps for the prepared output size: the inputs' format if downstream takes
// it, else the first of ours it takes; makes the output pool and sets the latency.
bool negotiateOutput(LumaweaveStitch* self, GstVideoFormat in_format);
// Offers upstream page-locked pools and the page-locked allocator.
gboolean proposeAllocation(GstAggregator* agg, GstAggregatorPad* pad, GstQuery* decide_query, GstQuery* query);

// stitch_properties.cpp
// Installs the element's properties and their accessors on its class.
void installProperties(GObjectClass* gobject_class);

}  // namespace lwgst
