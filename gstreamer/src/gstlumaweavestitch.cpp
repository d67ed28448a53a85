// The element's streaming side: pairs the cameras' frames by running time, prepares the
// stitcher for their size and stitches each pair; its pads and its life cycle.
#include "gstlumaweavestitch.hpp"

#include <chrono>

#include "stitch_private.hpp"

GST_DEBUG_CATEGORY(lumaweave_stitch_debug);

namespace cuda = lumaweave::cuda;
using lwgst::clearReady;
using lwgst::deliver;
using lwgst::drain;
using lwgst::negotiateOutput;
using lwgst::P;
using lwgst::PairTiming;
using lwgst::PixelFormat;
using lwgst::pushReady;
using lwgst::StitchPrivate;
using Clock = std::chrono::steady_clock;

namespace {

// The three packed formats that formatOf maps; the same list constrains both sink and source pads.
#define LWGST_CAPS GST_VIDEO_CAPS_MAKE("{ BGR, BGRx, RGBA }")

// Request pads named sink_%u, but create_new_pad only ever hands out sink_0 and sink_1.
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(LWGST_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(LWGST_CAPS));

// Returns false for any other format, which stitchPair treats the same way as a failed frame map.
bool formatOf(GstVideoFormat f, PixelFormat& out) {
  switch (f) {
    case GST_VIDEO_FORMAT_BGR: out = PixelFormat::BGR; return true;
    case GST_VIDEO_FORMAT_BGRx: out = PixelFormat::BGRx; return true;
    case GST_VIDEO_FORMAT_RGBA: out = PixelFormat::RGBA; return true;
    default: return false;
  }
}

}  // namespace

G_DEFINE_TYPE(LumaweaveStitch, lumaweave_stitch, GST_TYPE_AGGREGATOR)

namespace {

// Maps a pad to its slot in priv->pads and in_info by name; any other name gives -1, which
// sink_event rejects.
int padIndex(GstAggregatorPad* pad) {
  const gchar* name = GST_OBJECT_NAME(pad);
  if (g_strcmp0(name, "sink_0") == 0) return 0;
  if (g_strcmp0(name, "sink_1") == 0) return 1;
  return -1;
}

// Moves the source pad's segment position forward only, never back. Example: with the position at
// 1.000 s, an end of 0.967 s leaves it unchanged. gst_aggregator_simple_get_next_time derives the
// next deadline from this position, so this is what lets live timeouts advance past dropped or
// stitched frames.
void advancePosition(LumaweaveStitch* self, GstClockTime end) {
  if (!GST_CLOCK_TIME_IS_VALID(end)) return;
  GstAggregator* agg = GST_AGGREGATOR(self);
  GST_OBJECT_LOCK(agg);
  GstSegment& segment = GST_AGGREGATOR_PAD(agg->srcpad)->segment;
  if (!GST_CLOCK_TIME_IS_VALID(segment.position) || segment.position < end) segment.position = end;
  GST_OBJECT_UNLOCK(agg);
}

// Prefers the buffer's own duration, then the rate from the last prepared caps. Example: 30/1
// gives 33,333,333 ns. Before the first pair fps_n is 0, so the result is NONE.
GstClockTime frameDuration(StitchPrivate* p, GstBuffer* buffer) {
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_BUFFER_DURATION(buffer);
  if (p->fps_n > 0) return gst_util_uint64_scale_int(GST_SECOND, p->fps_d, p->fps_n);
  return GST_CLOCK_TIME_NONE;
}

// Converts the PTS through the pad's own segment so the two cameras compare on one timeline. The
// pad lock guards the segment against concurrent event handling, and a missing PTS gives NONE.
GstClockTime runningTime(GstAggregatorPad* pad, GstBuffer* buffer) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_CLOCK_TIME_NONE;
  GST_OBJECT_LOCK(pad);
  const GstClockTime rt = gst_segment_to_running_time(&pad->segment, GST_FORMAT_TIME, pts);
  GST_OBJECT_UNLOCK(pad);
  return rt;
}

// Removes the queued head buffer of that pad, counts it in drops, and moves the output position
// past it when its time is known.
void dropBuffer(LumaweaveStitch* self, int index, GstClockTime rt, GstClockTime duration) {
  gst_aggregator_pad_drop_buffer(self->priv->pads[index]);
  self->priv->drops++;
  GST_DEBUG_OBJECT(self, "dropped a frame of sink_%d without partner at %" GST_TIME_FORMAT, index,
                   GST_TIME_ARGS(rt));
  if (GST_CLOCK_TIME_IS_VALID(rt) && GST_CLOCK_TIME_IS_VALID(duration)) advancePosition(self, rt + duration);
}

// Prepares for the pair's size and (re)negotiates the output where needed.
GstFlowReturn ensureReady(LumaweaveStitch* self) {
  StitchPrivate* p = self->priv;
  const GstVideoInfo& a = p->in_info[0];
  const GstVideoInfo& b = p->in_info[1];
  const cv::Size size(GST_VIDEO_INFO_WIDTH(&a), GST_VIDEO_INFO_HEIGHT(&a));
  // Both cameras must deliver one size; the stitcher is prepared for a single input size.
  if (size.width != GST_VIDEO_INFO_WIDTH(&b) || size.height != GST_VIDEO_INFO_HEIGHT(&b)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                      ("The cameras' frames differ in size: sink_0 gives %dx%d, sink_1 gives %dx%d; both must be one size",
                       size.width, size.height, GST_VIDEO_INFO_WIDTH(&b), GST_VIDEO_INFO_HEIGHT(&b)),
                      (nullptr));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  // An unprepared engine always counts as a size change, so the first pair always prepares.
  const bool new_size = !p->engine->prepared() || p->engine->inputSize() != size;
  const bool new_rate = GST_VIDEO_INFO_FPS_N(&a) != p->fps_n || GST_VIDEO_INFO_FPS_D(&a) != p->fps_d;
  const bool new_format = GST_VIDEO_INFO_FORMAT(&a) != p->last_in_format;
  // Fast path for nearly every pair; renegotiate is set by the negotiate vfunc when downstream
  // asks.
  if (!new_size && !new_rate && !new_format && p->negotiated && !p->renegotiate) return GST_FLOW_OK;

  // Frames in flight belong to the old output.
  GstFlowReturn ret = drain(self);
  if (ret != GST_FLOW_OK) return ret;
  // Only a size change re-prepares the stitcher; a rate or format change just renegotiates the
  // output.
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
  // Recorded only after a successful prepare, so a failed attempt leaves the old values and the
  // next pair tries again.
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
  // On exit, mapped counts the frames mapped so far; after a break it is also the index of the
  // sink that failed.
  for (; mapped < 2; ++mapped) {
    GstVideoInfo* info = &p->in_info[mapped];
    if (!formatOf(GST_VIDEO_INFO_FORMAT(info), formats[mapped]) ||
        !gst_video_frame_map(&frames[mapped], info, buffers[mapped], GST_MAP_READ))
      break;
    GstVideoFrame& f = frames[mapped];
    // Wraps the mapped plane without copying, so the Mat is only valid until the unmap below. The
    // plane stride is passed so rows padded by GStreamer (BGR width 1278: 3834 bytes rounded to
    // 3836) are read correctly. BGR is 3 channels; BGRx and RGBA are 4.
    mats[mapped] = cv::Mat(GST_VIDEO_FRAME_HEIGHT(&f), GST_VIDEO_FRAME_WIDTH(&f),
                           CV_8UC(formats[mapped] == PixelFormat::BGR ? 3 : 4), GST_VIDEO_FRAME_PLANE_DATA(&f, 0),
                           GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0));
  }
  if (mapped < 2) {
    // Unmaps only the frames that were mapped before the failure.
    for (int i = 0; i < mapped; ++i) gst_video_frame_unmap(&frames[i]);
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("A frame of sink_%d is smaller than its caps say", mapped), (nullptr));
    return GST_FLOW_ERROR;
  }

  // The tag is how deliver finds the pair's running time and duration; it is inserted before
  // submit because sync mode delivers from inside submit.
  const uint64_t tag = p->next_tag++;
  p->timings[tag] = PairTiming{rt, duration};
  const auto start = Clock::now();
  std::string error;
  try {
    p->engine->submit(mats, formats, tag);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Unmapped whether or not submit threw, so the input buffers are never left mapped.
  for (int i = 0; i < 2; ++i) gst_video_frame_unmap(&frames[i]);
  if (!error.empty()) {
    p->timings.erase(tag);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Stitching failed: %s", error.c_str()), (nullptr));
    return GST_FLOW_ERROR;
  }
  // Async backpressure: caps the queue at depth pairs. Example: depth 3 and a 4th pair in flight
  // makes this call block until one panorama comes out, for at most 10 s.
  if (p->engine->async() && p->engine->inFlight() > static_cast<uint64_t>(p->engine->depth()))
    p->engine->waitInFlight(p->engine->depth(), std::chrono::seconds(10));
  // Measured across the conversions, upload, stitch and any backpressure wait; the stitch-time
  // property reports a value derived from it.
  p->stitch_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (GST_CLOCK_TIME_IS_VALID(rt) && GST_CLOCK_TIME_IS_VALID(duration)) advancePosition(self, rt + duration);
  return pushReady(self);
}

// ---- GstAggregator virtual methods ----

GstFlowReturn lumaweave_stitch_aggregate(GstAggregator* agg, gboolean timeout) {
  // Runs on the aggregator's streaming thread each time new data, an EOS or a live timeout
  // arrives.
  LumaweaveStitch* self = LUMAWEAVE_STITCH(agg);
  StitchPrivate* p = self->priv;
  // Fails the stream if either camera pad is missing.
  if (!p->pads[0] || !p->pads[1]) {
    GST_ELEMENT_ERROR(self, CORE, PAD, ("lumaweavestitch needs both cameras: link sink_0 (left) and sink_1 (right)"),
                      (nullptr));
    return GST_FLOW_NOT_LINKED;
  }
  // Panoramas the async engine finished since the last call go out first, even if no new pair is
  // ready yet.
  GstFlowReturn ret = pushReady(self);
  if (ret != GST_FLOW_OK) return ret;

  // Peeking returns owned references without dequeuing; release drops the references and
  // gst_aggregator_pad_drop_buffer dequeues.
  GstBuffer* b[2] = {gst_aggregator_pad_peek_buffer(p->pads[0]), gst_aggregator_pad_peek_buffer(p->pads[1])};
  auto release = [&] {
    for (GstBuffer* x : b)
      if (x) gst_buffer_unref(x);
  };
  if (!b[0] || !b[1]) {
    // EOS counts only on a pad that is already empty, since a queued buffer on an EOS pad can
    // still be paired.
    const bool eos = (!b[0] && gst_aggregator_pad_is_eos(p->pads[0])) || (!b[1] && gst_aggregator_pad_is_eos(p->pads[1]));
    if (eos) {
      // The stream ends with the first camera that ends: no pair can follow.
      release();
      // Delivers what is still in flight before reporting EOS, keeping any flow error from the
      // drain.
      ret = drain(self);
      return ret == GST_FLOW_OK ? GST_FLOW_EOS : ret;
    }
    // In live mode the deadline has passed without a partner, so lone frames are discarded rather
    // than stalling the other camera.
    if (timeout) {
      for (int i = 0; i < 2; ++i)
        if (b[i]) dropBuffer(self, i, runningTime(p->pads[i], b[i]), frameDuration(p, b[i]));
    }
    release();
    // Not live and not timed out: wait for the missing camera's next buffer.
    return GST_FLOW_OK;
  }

  const GstClockTime rt0 = runningTime(p->pads[0], b[0]);
  const GstClockTime rt1 = runningTime(p->pads[1], b[1]);
  // The pair's duration is taken from sink_0's frame.
  GstClockTime duration = frameDuration(p, b[0]);
  if (GST_CLOCK_TIME_IS_VALID(rt0) && GST_CLOCK_TIME_IS_VALID(rt1)) {
    // Partners are the frames whose times lie within half a frame of each other.
    const GstClockTime tolerance = GST_CLOCK_TIME_IS_VALID(duration) ? duration / 2 : 5 * GST_MSECOND;
    if (rt0 + tolerance < rt1 || rt1 + tolerance < rt0) {
      // Drops the frame with the smaller running time, because its partner can no longer arrive;
      // the other stays queued for the next call.
      const int late = rt0 < rt1 ? 0 : 1;
      dropBuffer(self, late, late ? rt1 : rt0, frameDuration(p, b[late]));
      release();
      return GST_FLOW_OK;
    }
  }
  // The pair is timed by sink_0's running time.
  ret = stitchPair(self, b[0], b[1], rt0, duration);
  release();
  // Both buffers leave the queues even if stitching failed, so an error never re-stitches the same
  // pair.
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
    // The parsed info feeds ensureReady and the frame maps in stitchPair; caps on an unknown pad
    // or caps that are not video fail the event.
    if (i >= 0 && gst_video_info_from_caps(&p->in_info[i], caps)) {
      p->have_info[i] = true;
    } else {
      GST_ELEMENT_ERROR(agg, STREAM, FORMAT, ("Caps of %s are not raw video: %" GST_PTR_FORMAT, GST_OBJECT_NAME(pad), caps),
                        (nullptr));
      // The event is consumed here on failure, since it is not passed on to the parent.
      gst_event_unref(event);
      return FALSE;
    }
  }
  return GST_AGGREGATOR_CLASS(lumaweave_stitch_parent_class)->sink_event(agg, pad, event);
}

gboolean lumaweave_stitch_negotiate(GstAggregator* agg) {
  // The output size is known only once the stitcher is prepared for the inputs; the streaming
  // thread negotiates then, and again at its next pair when downstream asks.
  P(agg)->renegotiate = true;
  // Reporting success defers the real negotiation; ensureReady sees the flag and renegotiates at
  // the next pair.
  return TRUE;
}

gboolean lumaweave_stitch_start(GstAggregator* agg) {
  LumaweaveStitch* self = LUMAWEAVE_STITCH(agg);
  StitchPrivate* p = self->priv;
  lwgst::EngineOptions options;
  // Properties can be set from other threads, so they are copied under the object lock once per
  // start.
  GST_OBJECT_LOCK(self);
  options.settings = p->settings;
  options.seamless = p->seamless;
  options.fused = p->fused;
  options.async = p->async;
  GST_OBJECT_UNLOCK(self);
  // Counters and format state restart at each start so a restarted pipeline prepares and
  // negotiates from scratch.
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
    // The callback captures self; the engine is destroyed in stop, before the element goes away.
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
  // Done first so no engine callback can still be delivering into the ready queue and timings that
  // are cleared next.
  p->engine.reset();  // stops the pipeline's threads
  clearReady(p);
  p->timings.clear();
  if (p->out_pool) {
    // The pool is deactivated before the reference is dropped, freeing its buffers.
    gst_buffer_pool_set_active(p->out_pool, FALSE);
    gst_object_unref(p->out_pool);
    p->out_pool = nullptr;
  }
  // Fresh caps are required after a stop before in_info counts as known again.
  p->have_info[0] = p->have_info[1] = false;
  return TRUE;
}

GstFlowReturn lumaweave_stitch_flush(GstAggregator* agg) {
  StitchPrivate* p = P(agg);
  // Lets the async pipeline finish the pairs it holds, then discards their panoramas with the
  // ready queue.
  if (p->engine && p->engine->async()) p->engine->waitInFlight(0, std::chrono::seconds(10));
  clearReady(p);
  p->timings.clear();
  GST_OBJECT_LOCK(agg);
  // Cleared so advancePosition accepts the first time after the flush even if it is earlier.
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
    // Without a name, the first free slot is chosen, left before right.
    index = !p->pads[0] ? 0 : !p->pads[1] ? 1 : -1;
  } else if (g_strcmp0(req_name, "sink_0") == 0 || g_strcmp0(req_name, "sink_1") == 0) {
    // The digit after "sink_" selects the slot: "sink_1"[5] is '1', giving slot 1. A slot that is
    // already taken gives -1.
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
  // The normalised name is passed on, so an unnamed request also gets sink_0 or sink_1.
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

void lumaweave_stitch_finalize(GObject* object) {
  LumaweaveStitch* self = LUMAWEAVE_STITCH(object);
  // Stops as well in case the element is finalized without passing through stop; engine.reset and
  // the pool check handle an already stopped element.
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

  // Property install lives elsewhere; the values are read in start under the object lock.
  lwgst::installProperties(gobject_class);
  gobject_class->finalize = lumaweave_stitch_finalize;

  // Both pads use the plain aggregator pad type; pairing logic lives in aggregate, not in a pad
  // subclass.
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
  agg_class->propose_allocation = lwgst::proposeAllocation;
  agg_class->negotiate = lumaweave_stitch_negotiate;
  agg_class->start = lumaweave_stitch_start;
  agg_class->stop = lumaweave_stitch_stop;
  agg_class->flush = lumaweave_stitch_flush;
  agg_class->create_new_pad = lumaweave_stitch_create_new_pad;
  // Uses the source pad's segment position, kept up to date by advancePosition, as the next
  // wake-up time in live mode.
  agg_class->get_next_time = gst_aggregator_simple_get_next_time;
}

// The private state is allocated with new here and deleted in finalize.
static void lumaweave_stitch_init(LumaweaveStitch* self) { self->priv = new StitchPrivate(); }
