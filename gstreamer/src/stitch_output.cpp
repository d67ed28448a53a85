// The element's output side: the output caps and their page-locked pool, stitched images written
// into its buffers, and the queue of frames ready to leave in order. Also the page-locked pools
// offered upstream.
#include <opencv2/imgproc.hpp>

#include "hostmem_allocator.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "stitch_private.hpp"

namespace lwgst {

namespace cuda = lumaweave::cuda;

// Writes the image into the mapped output buffer, converting on the way when its layout differs
// from the negotiated one. It then queues the buffer under ready_mutex with its tag. If there is
// no pool, or no buffer can be acquired, the image is not queued and nothing is reported.
void deliver(LumaweaveStitch* self, const cuda::GpuMat& image, bool rgba, uint64_t tag) {
  StitchPrivate* p = self->priv;
  GstBuffer* buffer = nullptr;
  if (!p->out_pool || gst_buffer_pool_acquire_buffer(p->out_pool, &buffer, nullptr) != GST_FLOW_OK) return;
  GstVideoFrame frame;
  // A failed map gives the buffer back to its pool, so a frame that cannot be written does not
  // hold a pool buffer.
  if (!gst_video_frame_map(&frame, &p->out_info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&p->out_info);
  const int channels = format == GST_VIDEO_FORMAT_BGR ? 3 : 4;
  // The Mat wraps the mapped plane with GStreamer's own stride, so downloads and conversions write
  // straight into the buffer and respect any row padding.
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
  // The frame is unmapped before the buffer is queued, so the streaming thread never pushes a
  // buffer that is still mapped for writing.
  gst_video_frame_unmap(&frame);
  std::lock_guard<std::mutex> lock(p->ready_mutex);
  p->ready.emplace_back(tag, buffer);
}

void clearReady(StitchPrivate* p) {
  std::lock_guard<std::mutex> lock(p->ready_mutex);
  // Queued buffers each hold a reference, which is dropped here so clearing does not leak pool
  // buffers.
  for (auto& r : p->ready) gst_buffer_unref(r.second);
  p->ready.clear();
}

// Pops one buffer at a time under the lock and pushes it without the lock. This lets deliver keep
// queuing from the pipeline's output thread while gst_aggregator_finish_buffer blocks downstream.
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
    // Timing is looked up by tag. Every entry up to and including the match is erased, so timings
    // of pairs that never produced an output do not pile up. Example: with tags 5, 6 and 7 stored,
    // delivering tag 6 erases 5 and 6 and keeps 7. An unmatched tag leaves without its PTS or
    // duration being set here.
    auto it = p->timings.find(item.first);
    if (it != p->timings.end()) {
      GST_BUFFER_PTS(item.second) = it->second.pts;
      GST_BUFFER_DURATION(item.second) = it->second.duration;
      p->timings.erase(p->timings.begin(), std::next(it));
    }
    // The stitched counter is the divisor of the stitch-time property, and it is counted before
    // the push whatever the push returns.
    p->stitched++;
    // finish_buffer takes ownership of the buffer. On the first non-OK return the loop stops, and
    // the buffers still queued stay for a later call or for clearReady.
    const GstFlowReturn ret = gst_aggregator_finish_buffer(GST_AGGREGATOR(self), item.second);
    if (ret != GST_FLOW_OK) return ret;
  }
}

GstFlowReturn drain(LumaweaveStitch* self) {
  StitchPrivate* p = self->priv;
  // Only async mode has pairs in flight. After 10 s the function stops waiting and pushes only
  // what is ready; in sync mode it just pushes.
  if (p->engine && p->engine->async() && !p->engine->waitInFlight(0, std::chrono::seconds(10)))
    GST_WARNING_OBJECT(self, "stitched frames still in flight after 10 s; they are dropped");
  return pushReady(self);
}

bool negotiateOutput(LumaweaveStitch* self, GstVideoFormat in_format) {
  StitchPrivate* p = self->priv;
  GstAggregator* agg = GST_AGGREGATOR(self);
  const cv::Size size = p->engine->outputSize();
  GstCaps* templ = gst_pad_get_pad_template_caps(agg->srcpad);
  // Asks downstream which of the source template's caps it accepts; each candidate below is tested
  // against that answer.
  GstCaps* peer = gst_pad_peer_query_caps(agg->srcpad, templ);
  gst_caps_unref(templ);
  // The input format is tried first so that frames can leave in the layout they came in. If it is
  // one of the three fallbacks it is simply tried twice. The first candidate downstream can take
  // wins, and its info becomes out_info for deliver.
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
  // The old pool is deactivated before release. The existing comment on out_pool says it is
  // replaced only when nothing is in flight.
  if (p->out_pool) {
    gst_buffer_pool_set_active(p->out_pool, FALSE);
    gst_object_unref(p->out_pool);
  }
  p->out_pool = lwgst_hostmem_pool_new(chosen, 2, 0, FALSE);
  // On failure the caps are released and the element posts an error; out_pool may then be null,
  // and deliver checks for that.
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
  // Clearing renegotiate here means a request made before this point is taken as met by this
  // negotiation.
  p->negotiated = true;
  p->renegotiate = false;
  return true;
}

gboolean proposeAllocation(GstAggregator*, GstAggregatorPad*, GstQuery*, GstQuery* query) {
  GstCaps* caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  // Without caps, or with caps that are not raw video, no allocation is proposed.
  if (!caps) return FALSE;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return FALSE;
  // Frames the upstream writes straight into page-locked memory upload without a staging copy.
  if (need_pool) {
    GstBufferPool* pool = lwgst_hostmem_pool_new(caps, 2, 0, TRUE);
    if (pool) {
      // Each pooled buffer holds one whole frame of the queried caps; at least 2 buffers, and a
      // maximum of 0 places no upper limit in the allocation query.
      gst_query_add_allocation_pool(query, pool, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
      gst_object_unref(pool);
    }
  }
  GstAllocator* allocator = lwgst_hostmem_allocator_get();
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  // GStreamer's align is a mask: 63 asks for 64-byte aligned memory.
  params.align = 63;
  gst_query_add_allocation_param(query, allocator, &params);
  gst_object_unref(allocator);
  // Announcing video meta lets upstream use strides or offsets other than the defaults in these
  // buffers.
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return TRUE;
}

}  // namespace lwgst
