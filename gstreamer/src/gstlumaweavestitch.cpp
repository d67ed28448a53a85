#include "gstlumaweavestitch.hpp"

#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/imgproc.hpp>

#include "hostmem_allocator.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "stitch_engine.hpp"

GST_DEBUG_CATEGORY_STATIC(lumaweave_stitch_debug);
#define GST_CAT_DEFAULT lumaweave_stitch_debug

namespace cuda = lumaweave::cuda;
using lwgst::PixelFormat;
using Clock = std::chrono::steady_clock;

namespace {

#define LWGST_CAPS GST_VIDEO_CAPS_MAKE("{ BGR, BGRx, RGBA }")

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(LWGST_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(LWGST_CAPS));

enum { PROP_0, PROP_SETTINGS, PROP_SEAMLESS, PROP_FUSED, PROP_ASYNC, PROP_DROP_COUNT, PROP_STITCH_TIME };

// A pair on its way through the pipeline: the timing its output buffer gets.
struct PairTiming {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
};

bool formatOf(GstVideoFormat f, PixelFormat& out) {
  switch (f) {
    case GST_VIDEO_FORMAT_BGR: out = PixelFormat::BGR; return true;
    case GST_VIDEO_FORMAT_BGRx: out = PixelFormat::BGRx; return true;
    case GST_VIDEO_FORMAT_RGBA: out = PixelFormat::RGBA; return true;
    default: return false;
  }
}

}  // namespace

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
  std::unique_ptr<lwgst::StitchEngine> engine;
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
  cuda::GpuMat converted;             // output conversions (one side uses it at a time)
  cv::Mat host_converted;
};

struct _LumaweaveStitch {
  GstAggregator parent;
  StitchPrivate* priv;
};

G_DEFINE_TYPE(LumaweaveStitch, lumaweave_stitch, GST_TYPE_AGGREGATOR)

namespace {

StitchPrivate* P(gpointer self) { return LUMAWEAVE_STITCH(self)->priv; }

int padIndex(GstAggregatorPad* pad) {
  const gchar* name = GST_OBJECT_NAME(pad);
  if (g_strcmp0(name, "sink_0") == 0) return 0;
  if (g_strcmp0(name, "sink_1") == 0) return 1;
  return -1;
}

// Writes one stitched image into a buffer of the negotiated output.
void deliver(LumaweaveStitch* self, const cuda::GpuMat& image, bool rgba, uint64_t tag) {
  StitchPrivate* p = self->priv;
  GstBuffer* buffer = nullptr;
  if (!p->out_pool || gst_buffer_pool_acquire_buffer(p->out_pool, &buffer, nullptr) != GST_FLOW_OK) return;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &p->out_info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&p->out_info);
  const int channels = format == GST_VIDEO_FORMAT_BGR ? 3 : 4;
  cv::Mat out(GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_WIDTH(&frame), CV_8UC(channels),
              GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  if (format == GST_VIDEO_FORMAT_BGR) {
    if (rgba) {
      cuda::cvtColor(image, p->converted, cv::COLOR_RGBA2BGR);
      p->converted.download(out);
    } else {
      image.download(out);
    }
  } else if (format == GST_VIDEO_FORMAT_RGBA) {
    if (rgba) {
      image.download(out);
    } else {
      cuda::cvtColor(image, p->converted, cv::COLOR_BGR2RGBA);
      p->converted.download(out);
    }
  } else {  // BGRx
    image.download(p->host_converted);
    cv::cvtColor(p->host_converted, out, rgba ? cv::COLOR_RGBA2BGRA : cv::COLOR_BGR2BGRA);
  }
  gst_video_frame_unmap(&frame);
  std::lock_guard<std::mutex> lock(p->ready_mutex);
  p->ready.emplace_back(tag, buffer);
}

void clearReady(StitchPrivate* p) {
  std::lock_guard<std::mutex> lock(p->ready_mutex);
  for (auto& r : p->ready) gst_buffer_unref(r.second);
  p->ready.clear();
}

// Pushes the stitched frames that are ready, in order, with their pairs' timing.
GstFlowReturn pushReady(LumaweaveStitch* self) {
  StitchPrivate* p = self->priv;
  for (;;) {
    std::pair<uint64_t, GstBuffer*> item;
    {
      std::lock_guard<std::mutex> lock(p->ready_mutex);
      if (p->ready.empty()) return GST_FLOW_OK;
      item = p->ready.front();
      p->ready.pop_front();
    }
    auto it = p->timings.find(item.first);
    if (it != p->timings.end()) {
      GST_BUFFER_PTS(item.second) = it->second.pts;
      GST_BUFFER_DURATION(item.second) = it->second.duration;
      p->timings.erase(p->timings.begin(), std::next(it));
    }
    p->stitched++;
    const GstFlowReturn ret = gst_aggregator_finish_buffer(GST_AGGREGATOR(self), item.second);
    if (ret != GST_FLOW_OK) return ret;
  }
}

// Async mode: waits for every pair in flight and pushes it.
GstFlowReturn drain(LumaweaveStitch* self) {
  StitchPrivate* p = self->priv;
  if (p->engine && p->engine->async() && !p->engine->waitInFlight(0, std::chrono::seconds(10)))
    GST_WARNING_OBJECT(self, "stitched frames still in flight after 10 s; they are dropped");
  return pushReady(self);
}

void advancePosition(LumaweaveStitch* self, GstClockTime end) {
  if (!GST_CLOCK_TIME_IS_VALID(end)) return;
  GstAggregator* agg = GST_AGGREGATOR(self);
  GST_OBJECT_LOCK(agg);
  GstSegment& segment = GST_AGGREGATOR_PAD(agg->srcpad)->segment;
  if (!GST_CLOCK_TIME_IS_VALID(segment.position) || segment.position < end) segment.position = end;
  GST_OBJECT_UNLOCK(agg);
}

GstClockTime frameDuration(StitchPrivate* p, GstBuffer* buffer) {
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_BUFFER_DURATION(buffer);
  if (p->fps_n > 0) return gst_util_uint64_scale_int(GST_SECOND, p->fps_d, p->fps_n);
  return GST_CLOCK_TIME_NONE;
}

GstClockTime runningTime(GstAggregatorPad* pad, GstBuffer* buffer) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_CLOCK_TIME_NONE;
  GST_OBJECT_LOCK(pad);
  const GstClockTime rt = gst_segment_to_running_time(&pad->segment, GST_FORMAT_TIME, pts);
  GST_OBJECT_UNLOCK(pad);
  return rt;
}

void dropBuffer(LumaweaveStitch* self, int index, GstClockTime rt, GstClockTime duration) {
  gst_aggregator_pad_drop_buffer(self->priv->pads[index]);
  self->priv->drops++;
  GST_DEBUG_OBJECT(self, "dropped a frame of sink_%d without partner at %" GST_TIME_FORMAT, index,
                   GST_TIME_ARGS(rt));
  if (GST_CLOCK_TIME_IS_VALID(rt) && GST_CLOCK_TIME_IS_VALID(duration)) advancePosition(self, rt + duration);
}

// Chooses the output caps for the prepared output size: the inputs' format if downstream takes
// it, else the first of ours it takes.
bool negotiateOutput(LumaweaveStitch* self, GstVideoFormat in_format) {
  StitchPrivate* p = self->priv;
  GstAggregator* agg = GST_AGGREGATOR(self);
  const cv::Size size = p->engine->outputSize();
  GstCaps* templ = gst_pad_get_pad_template_caps(agg->srcpad);
  GstCaps* peer = gst_pad_peer_query_caps(agg->srcpad, templ);
  gst_caps_unref(templ);
  const GstVideoFormat order[] = {in_format, GST_VIDEO_FORMAT_BGR, GST_VIDEO_FORMAT_RGBA, GST_VIDEO_FORMAT_BGRx};
  GstCaps* chosen = nullptr;
  for (GstVideoFormat f : order) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, f, size.width, size.height);
    GST_VIDEO_INFO_FPS_N(&info) = p->fps_n;
    GST_VIDEO_INFO_FPS_D(&info) = p->fps_d;
    GstCaps* caps = gst_video_info_to_caps(&info);
    if (gst_caps_can_intersect(caps, peer)) {
      chosen = caps;
      p->out_info = info;
      break;
    }
    gst_caps_unref(caps);
  }
  gst_caps_unref(peer);
  if (!chosen) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("Downstream takes none of BGR, BGRx, RGBA at the stitched size %dx%d", size.width, size.height),
                      (nullptr));
    return false;
  }
  if (p->out_pool) {
    gst_buffer_pool_set_active(p->out_pool, FALSE);
    gst_object_unref(p->out_pool);
  }
  p->out_pool = lwgst_hostmem_pool_new(chosen, 2, 0, FALSE);
  if (!p->out_pool || !gst_buffer_pool_set_active(p->out_pool, TRUE)) {
    gst_caps_unref(chosen);
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Cannot allocate the output frames"), (nullptr));
    return false;
  }
  GST_INFO_OBJECT(self, "output caps %" GST_PTR_FORMAT, chosen);
  gst_aggregator_set_src_caps(agg, chosen);
  gst_caps_unref(chosen);
  if (p->engine->async()) {
    // The pipeline holds this many frames before the first one leaves.
    const GstClockTime frame = p->fps_n > 0 ? gst_util_uint64_scale_int(GST_SECOND, p->fps_d, p->fps_n) : 33 * GST_MSECOND;
    gst_aggregator_set_latency(agg, frame * p->engine->depth(), frame * p->engine->depth());
  }
  p->negotiated = true;
  p->renegotiate = false;
  return true;
}

// Prepares for the pair's size and (re)negotiates the output where needed.
GstFlowReturn ensureReady(LumaweaveStitch* self) {
  StitchPrivate* p = self->priv;
  const GstVideoInfo& a = p->in_info[0];
  const GstVideoInfo& b = p->in_info[1];
  const cv::Size size(GST_VIDEO_INFO_WIDTH(&a), GST_VIDEO_INFO_HEIGHT(&a));
  if (size.width != GST_VIDEO_INFO_WIDTH(&b) || size.height != GST_VIDEO_INFO_HEIGHT(&b)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                      ("The cameras' frames differ in size: sink_0 gives %dx%d, sink_1 gives %dx%d; both must be one size",
                       size.width, size.height, GST_VIDEO_INFO_WIDTH(&b), GST_VIDEO_INFO_HEIGHT(&b)),
                      (nullptr));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  const bool new_size = !p->engine->prepared() || p->engine->inputSize() != size;
  const bool new_rate = GST_VIDEO_INFO_FPS_N(&a) != p->fps_n || GST_VIDEO_INFO_FPS_D(&a) != p->fps_d;
  const bool new_format = GST_VIDEO_INFO_FORMAT(&a) != p->last_in_format;
  if (!new_size && !new_rate && !new_format && p->negotiated && !p->renegotiate) return GST_FLOW_OK;

  // Frames in flight belong to the old output.
  GstFlowReturn ret = drain(self);
  if (ret != GST_FLOW_OK) return ret;
  if (new_size) {
    try {
      p->engine->prepare(size);
    } catch (const std::exception& e) {
      GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS,
                        ("The stitcher cannot be prepared for %dx%d frames: %s", size.width, size.height, e.what()),
                        (nullptr));
      return GST_FLOW_ERROR;
    }
    GST_INFO_OBJECT(self, "prepared for %dx%d frames, output %dx%d", size.width, size.height,
                    p->engine->outputSize().width, p->engine->outputSize().height);
  }
  p->fps_n = GST_VIDEO_INFO_FPS_N(&a);
  p->fps_d = GST_VIDEO_INFO_FPS_D(&a);
  p->last_in_format = GST_VIDEO_INFO_FORMAT(&a);
  return negotiateOutput(self, p->last_in_format) ? GST_FLOW_OK : GST_FLOW_NOT_NEGOTIATED;
}

GstFlowReturn stitchPair(LumaweaveStitch* self, GstBuffer* b0, GstBuffer* b1, GstClockTime rt, GstClockTime duration) {
  StitchPrivate* p = self->priv;
  GstFlowReturn ret = ensureReady(self);
  if (ret != GST_FLOW_OK) return ret;

  GstVideoFrame frames[2];
  GstBuffer* buffers[2] = {b0, b1};
  cv::Mat mats[2];
  PixelFormat formats[2];
  int mapped = 0;
  for (; mapped < 2; ++mapped) {
    GstVideoInfo* info = &p->in_info[mapped];
    if (!formatOf(GST_VIDEO_INFO_FORMAT(info), formats[mapped]) ||
        !gst_video_frame_map(&frames[mapped], info, buffers[mapped], GST_MAP_READ))
      break;
    GstVideoFrame& f = frames[mapped];
    mats[mapped] = cv::Mat(GST_VIDEO_FRAME_HEIGHT(&f), GST_VIDEO_FRAME_WIDTH(&f),
                           CV_8UC(formats[mapped] == PixelFormat::BGR ? 3 : 4), GST_VIDEO_FRAME_PLANE_DATA(&f, 0),
                           GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0));
  }
  if (mapped < 2) {
    for (int i = 0; i < mapped; ++i) gst_video_frame_unmap(&frames[i]);
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("A frame of sink_%d is smaller than its caps say", mapped), (nullptr));
    return GST_FLOW_ERROR;
  }

  const uint64_t tag = p->next_tag++;
  p->timings[tag] = PairTiming{rt, duration};
  const auto start = Clock::now();
  std::string error;
  try {
    p->engine->submit(mats, formats, tag);
  } catch (const std::exception& e) {
    error = e.what();
  }
  for (int i = 0; i < 2; ++i) gst_video_frame_unmap(&frames[i]);
  if (!error.empty()) {
    p->timings.erase(tag);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Stitching failed: %s", error.c_str()), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (p->engine->async() && p->engine->inFlight() > static_cast<uint64_t>(p->engine->depth()))
    p->engine->waitInFlight(p->engine->depth(), std::chrono::seconds(10));
  p->stitch_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (GST_CLOCK_TIME_IS_VALID(rt) && GST_CLOCK_TIME_IS_VALID(duration)) advancePosition(self, rt + duration);
  return pushReady(self);
}

// ---- GstAggregator virtual methods ----

GstFlowReturn lumaweave_stitch_aggregate(GstAggregator* agg, gboolean timeout) {
  LumaweaveStitch* self = LUMAWEAVE_STITCH(agg);
  StitchPrivate* p = self->priv;
  if (!p->pads[0] || !p->pads[1]) {
    GST_ELEMENT_ERROR(self, CORE, PAD, ("lumaweavestitch needs both cameras: link sink_0 (left) and sink_1 (right)"),
                      (nullptr));
    return GST_FLOW_NOT_LINKED;
  }
  GstFlowReturn ret = pushReady(self);
  if (ret != GST_FLOW_OK) return ret;

  GstBuffer* b[2] = {gst_aggregator_pad_peek_buffer(p->pads[0]), gst_aggregator_pad_peek_buffer(p->pads[1])};
  auto release = [&] {
    for (GstBuffer* x : b)
      if (x) gst_buffer_unref(x);
  };
  if (!b[0] || !b[1]) {
    const bool eos = (!b[0] && gst_aggregator_pad_is_eos(p->pads[0])) || (!b[1] && gst_aggregator_pad_is_eos(p->pads[1]));
    if (eos) {
      // The stream ends with the first camera that ends: no pair can follow.
      release();
      ret = drain(self);
      return ret == GST_FLOW_OK ? GST_FLOW_EOS : ret;
    }
    if (timeout) {
      for (int i = 0; i < 2; ++i)
        if (b[i]) dropBuffer(self, i, runningTime(p->pads[i], b[i]), frameDuration(p, b[i]));
    }
    release();
    return GST_FLOW_OK;
  }

  const GstClockTime rt0 = runningTime(p->pads[0], b[0]);
  const GstClockTime rt1 = runningTime(p->pads[1], b[1]);
  GstClockTime duration = frameDuration(p, b[0]);
  if (GST_CLOCK_TIME_IS_VALID(rt0) && GST_CLOCK_TIME_IS_VALID(rt1)) {
    // Partners are the frames whose times lie within half a frame of each other.
    const GstClockTime tolerance = GST_CLOCK_TIME_IS_VALID(duration) ? duration / 2 : 5 * GST_MSECOND;
    if (rt0 + tolerance < rt1 || rt1 + tolerance < rt0) {
      const int late = rt0 < rt1 ? 0 : 1;
      dropBuffer(self, late, late ? rt1 : rt0, frameDuration(p, b[late]));
      release();
      return GST_FLOW_OK;
    }
  }
  ret = stitchPair(self, b[0], b[1], rt0, duration);
  release();
  gst_aggregator_pad_drop_buffer(p->pads[0]);
  gst_aggregator_pad_drop_buffer(p->pads[1]);
  return ret;
}

gboolean lumaweave_stitch_sink_event(GstAggregator* agg, GstAggregatorPad* pad, GstEvent* event) {
  StitchPrivate* p = P(agg);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    const int i = padIndex(pad);
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (i >= 0 && gst_video_info_from_caps(&p->in_info[i], caps)) {
      p->have_info[i] = true;
    } else {
      GST_ELEMENT_ERROR(agg, STREAM, FORMAT, ("Caps of %s are not raw video: %" GST_PTR_FORMAT, GST_OBJECT_NAME(pad), caps),
                        (nullptr));
      gst_event_unref(event);
      return FALSE;
    }
  }
  return GST_AGGREGATOR_CLASS(lumaweave_stitch_parent_class)->sink_event(agg, pad, event);
}

gboolean lumaweave_stitch_propose_allocation(GstAggregator*, GstAggregatorPad*, GstQuery*, GstQuery* query) {
  GstCaps* caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  if (!caps) return FALSE;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return FALSE;
  // Frames the upstream writes straight into page-locked memory upload without a staging copy.
  if (need_pool) {
    GstBufferPool* pool = lwgst_hostmem_pool_new(caps, 2, 0, TRUE);
    if (pool) {
      gst_query_add_allocation_pool(query, pool, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
      gst_object_unref(pool);
    }
  }
  GstAllocator* allocator = lwgst_hostmem_allocator_get();
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = 63;
  gst_query_add_allocation_param(query, allocator, &params);
  gst_object_unref(allocator);
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return TRUE;
}

gboolean lumaweave_stitch_negotiate(GstAggregator* agg) {
  // The output size is known only once the stitcher is prepared for the inputs; the streaming
  // thread negotiates then, and again at its next pair when downstream asks.
  P(agg)->renegotiate = true;
  return TRUE;
}

gboolean lumaweave_stitch_start(GstAggregator* agg) {
  LumaweaveStitch* self = LUMAWEAVE_STITCH(agg);
  StitchPrivate* p = self->priv;
  lwgst::EngineOptions options;
  GST_OBJECT_LOCK(self);
  options.settings = p->settings;
  options.seamless = p->seamless;
  options.fused = p->fused;
  options.async = p->async;
  GST_OBJECT_UNLOCK(self);
  p->drops = 0;
  p->stitched = 0;
  p->stitch_ns = 0;
  p->negotiated = false;
  p->renegotiate = false;
  p->last_in_format = GST_VIDEO_FORMAT_UNKNOWN;
  p->fps_n = 0;
  p->fps_d = 1;
  p->next_tag = 0;
  p->timings.clear();
  try {
    p->engine = std::make_unique<lwgst::StitchEngine>(
        options, [self](const cuda::GpuMat& image, bool rgba, uint64_t tag) { deliver(self, image, rgba, tag); });
  } catch (const std::exception& e) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Cannot create the stitcher: %s", e.what()), (nullptr));
    return FALSE;
  }
  return TRUE;
}

gboolean lumaweave_stitch_stop(GstAggregator* agg) {
  StitchPrivate* p = P(agg);
  p->engine.reset();  // stops the pipeline's threads
  clearReady(p);
  p->timings.clear();
  if (p->out_pool) {
    gst_buffer_pool_set_active(p->out_pool, FALSE);
    gst_object_unref(p->out_pool);
    p->out_pool = nullptr;
  }
  p->have_info[0] = p->have_info[1] = false;
  return TRUE;
}

GstFlowReturn lumaweave_stitch_flush(GstAggregator* agg) {
  StitchPrivate* p = P(agg);
  if (p->engine && p->engine->async()) p->engine->waitInFlight(0, std::chrono::seconds(10));
  clearReady(p);
  p->timings.clear();
  GST_OBJECT_LOCK(agg);
  GST_AGGREGATOR_PAD(agg->srcpad)->segment.position = GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(agg);
  return GST_FLOW_OK;
}

GstAggregatorPad* lumaweave_stitch_create_new_pad(GstAggregator* agg, GstPadTemplate* templ, const gchar* req_name,
                                              const GstCaps* caps) {
  StitchPrivate* p = P(agg);
  int index = -1;
  GST_OBJECT_LOCK(agg);
  if (!req_name) {
    index = !p->pads[0] ? 0 : !p->pads[1] ? 1 : -1;
  } else if (g_strcmp0(req_name, "sink_0") == 0 || g_strcmp0(req_name, "sink_1") == 0) {
    index = req_name[5] - '0';
    if (p->pads[index]) index = -1;
  }
  GST_OBJECT_UNLOCK(agg);
  if (index < 0) {
    GST_WARNING_OBJECT(agg, "lumaweavestitch has two sink pads, sink_0 (left) and sink_1 (right); %s is not free",
                       req_name ? req_name : "no other");
    return nullptr;
  }
  gchar* name = g_strdup_printf("sink_%d", index);
  GstAggregatorPad* pad = GST_AGGREGATOR_CLASS(lumaweave_stitch_parent_class)->create_new_pad(agg, templ, name, caps);
  g_free(name);
  if (pad) {
    GST_OBJECT_LOCK(agg);
    p->pads[index] = pad;
    GST_OBJECT_UNLOCK(agg);
  }
  return pad;
}

void lumaweave_stitch_release_pad(GstElement* element, GstPad* pad) {
  StitchPrivate* p = P(element);
  GST_OBJECT_LOCK(element);
  for (auto& slot : p->pads)
    if (GST_PAD(slot) == pad) slot = nullptr;
  GST_OBJECT_UNLOCK(element);
  GST_ELEMENT_CLASS(lumaweave_stitch_parent_class)->release_pad(element, pad);
}

// ---- GObject ----

void lumaweave_stitch_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  StitchPrivate* p = P(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_SETTINGS: {
      const gchar* s = g_value_get_string(value);
      p->settings = s ? s : "";
      break;
    }
    case PROP_SEAMLESS: p->seamless = g_value_get_boolean(value) ? 1 : 0; break;
    case PROP_FUSED: p->fused = g_value_get_boolean(value) ? 1 : 0; break;
    case PROP_ASYNC: p->async = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

void lumaweave_stitch_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  StitchPrivate* p = P(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_SETTINGS: g_value_set_string(value, p->settings.c_str()); break;
    case PROP_SEAMLESS: g_value_set_boolean(value, p->seamless == 1); break;
    case PROP_FUSED: g_value_set_boolean(value, p->fused == 1); break;
    case PROP_ASYNC: g_value_set_boolean(value, p->async); break;
    case PROP_DROP_COUNT: g_value_set_uint64(value, p->drops.load()); break;
    case PROP_STITCH_TIME: {
      const guint64 n = p->stitched.load();
      g_value_set_double(value, n ? p->stitch_ns.load() / 1e6 / n : 0.0);
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

void lumaweave_stitch_finalize(GObject* object) {
  LumaweaveStitch* self = LUMAWEAVE_STITCH(object);
  lumaweave_stitch_stop(GST_AGGREGATOR(self));
  delete self->priv;
  self->priv = nullptr;
  G_OBJECT_CLASS(lumaweave_stitch_parent_class)->finalize(object);
}

}  // namespace

static void lumaweave_stitch_class_init(LumaweaveStitchClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstAggregatorClass* agg_class = GST_AGGREGATOR_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(lumaweave_stitch_debug, "lumaweavestitch", 0, "lumaweave two-camera stitcher");

  gobject_class->set_property = lumaweave_stitch_set_property;
  gobject_class->get_property = lumaweave_stitch_get_property;
  gobject_class->finalize = lumaweave_stitch_finalize;

  const auto ready_only = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  const auto read_only = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobject_class, PROP_SETTINGS,
      g_param_spec_string("settings", "Settings",
                          "The stitcher's settings document: a path to the JSON file, or the JSON text itself "
                          "(camera files under \"cameras_info\" and \"cameras_calib\", projection under "
                          "\"warping_mode\"). Read when the element starts.",
                          "", ready_only));
  g_object_class_install_property(
      gobject_class, PROP_SEAMLESS,
      g_param_spec_boolean("seamless", "Seamless",
                           "Exposure compensation, a moving seam and multi-band blending on every frame (the "
                           "document's \"seamless\" key; once set, this property overrides it). Off: a straight cut "
                           "in the middle of the overlap.",
                           FALSE, ready_only));
  g_object_class_install_property(
      gobject_class, PROP_FUSED,
      g_param_spec_boolean("fused", "Fused warping",
                           "Undistortion and projection in one resampling per pixel (the document's "
                           "\"fused_warping\" key; once set, this property overrides it).",
                           FALSE, ready_only));
  g_object_class_install_property(
      gobject_class, PROP_ASYNC,
      g_param_spec_boolean("async", "Asynchronous pipeline",
                           "Warping, pasting and delivery of successive frames on three threads for throughput; the "
                           "frames the pipeline holds are reported as the element's latency.",
                           FALSE, ready_only));
  g_object_class_install_property(
      gobject_class, PROP_DROP_COUNT,
      g_param_spec_uint64("drop-count", "Dropped frames",
                          "Input frames dropped because the other camera had no frame at their time", 0, G_MAXUINT64,
                          0, read_only));
  g_object_class_install_property(
      gobject_class, PROP_STITCH_TIME,
      g_param_spec_double("stitch-time", "Stitch time",
                          "Mean milliseconds the element spent per stitched pair (upload, stitch, download)", 0,
                          G_MAXDOUBLE, 0, read_only));

  gst_element_class_add_static_pad_template_with_gtype(element_class, &sink_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_add_static_pad_template_with_gtype(element_class, &src_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_set_static_metadata(
      element_class, "lumaweave two-camera stitcher", "Filter/Editor/Video/Compositor",
      "Stitches the frames of a fixed two-camera rig into one wide image: sink_0 is the left camera, sink_1 the "
      "right; frames are paired by running time (a frame without partner is dropped and counted). Both inputs share "
      "one size and take BGR, BGRx or RGBA; the output size follows from the rig's calibration.",
      "lumaweave <lumaweave@localhost>");

  element_class->release_pad = lumaweave_stitch_release_pad;
  agg_class->aggregate = lumaweave_stitch_aggregate;
  agg_class->sink_event = lumaweave_stitch_sink_event;
  agg_class->propose_allocation = lumaweave_stitch_propose_allocation;
  agg_class->negotiate = lumaweave_stitch_negotiate;
  agg_class->start = lumaweave_stitch_start;
  agg_class->stop = lumaweave_stitch_stop;
  agg_class->flush = lumaweave_stitch_flush;
  agg_class->create_new_pad = lumaweave_stitch_create_new_pad;
  agg_class->get_next_time = gst_aggregator_simple_get_next_time;
}

static void lumaweave_stitch_init(LumaweaveStitch* self) { self->priv = new StitchPrivate(); }
