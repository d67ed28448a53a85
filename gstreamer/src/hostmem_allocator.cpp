/*
 * Provides GStreamer frame memory backed by the library's page-locked HostMem, and video buffer
 * pools that allocate from it. hostmem_alloc creates one HostMem per memory and aligns the frame
 * start inside it. Sub-memories made by hostmem_share point into the same bytes and keep the root
 * memory alive through their parent, so only the root's free deletes the HostMem. The allocator is
 * a process-wide singleton handed out as new references. lwgst_hostmem_pool_new configures a video
 * pool with it, 64-byte alignment and optional video meta.
 */
#include "hostmem_allocator.hpp"

#include <cstring>
#include <new>

#include "lumaweave/cuda/host_mem.hpp"

struct _LwgstHostMemAllocator {
  GstAllocator parent;
};

G_DEFINE_TYPE(LwgstHostMemAllocator, lwgst_hostmem_allocator, GST_TYPE_ALLOCATOR)

namespace {

const char kAllocatorName[] = "LumaweaveHostMem";

// The memory itself: GStreamer's header, and the HostMem that owns the bytes.
struct HostMemory {
  // Must stay the first member: GStreamer hands back this header, and the callbacks cast it to
  // HostMemory.
  GstMemory mem;
  lumaweave::cuda::HostMem* host;
  // Aligned start of the usable bytes inside the HostMem, which can lie past the HostMem's own
  // start.
  guint8* data;
};

GstMemory* wrap(GstAllocator* allocator, GstMemory* parent, lumaweave::cuda::HostMem* host, guint8* data,
                gsize maxsize, gsize align, gsize offset, gsize size, GstMemoryFlags flags) {
  auto* m = g_new0(HostMemory, 1);
  gst_memory_init(&m->mem, flags, allocator, parent, maxsize, align, offset, size);
  m->host = host;
  m->data = data;
  return &m->mem;
}

GstMemory* hostmem_alloc(GstAllocator* allocator, gsize size, GstAllocationParams* params) {
  // GStreamer alignments are masks, so OR-ing the requested mask with the global default yields
  // the stricter of the two; the default pool below gives 63.
  const gsize align = params->align | gst_memory_alignment;
  // Adds the mask to the size so the start can be moved forward by up to align bytes and the
  // prefix, frame and padding still fit.
  const gsize maxsize = params->prefix + size + params->padding + align;
  lumaweave::cuda::HostMem* host = nullptr;
  try {
    host = new lumaweave::cuda::HostMem(1, static_cast<int>(maxsize), CV_8UC1,
                                        lumaweave::cuda::HostMem::PAGE_LOCKED);
  } catch (...) {
    delete host;
    return nullptr;
  }
  // Align the start of the frame (after the prefix) as asked.
  guint8* data = host->data;
  gsize shift = 0;
  // Shifts so the frame itself, not the block start, lands on the boundary. Example with mask 63:
  // if data + prefix ends in 40, rem is 40 and shift is 24, giving the next multiple of 64.
  if (const gsize rem = reinterpret_cast<guintptr>(data + params->prefix) & align) shift = align + 1 - rem;
  GstMemory* mem = wrap(allocator, nullptr, host, data + shift, maxsize - shift, align, params->prefix, size,
                        params->flags);
  // Honors the zeroing flags, since page-locked memory is not guaranteed to come back zeroed.
  if (params->flags & GST_MEMORY_FLAG_ZERO_PREFIXED) std::memset(data + shift, 0, params->prefix);
  const gsize tail = params->prefix + size;
  if (params->flags & GST_MEMORY_FLAG_ZERO_PADDED) std::memset(data + shift + tail, 0, maxsize - shift - tail);
  return mem;
}

void hostmem_free(GstAllocator*, GstMemory* mem) {
  auto* m = reinterpret_cast<HostMemory*>(mem);
  // Only the root memory owns the HostMem; shared sub-memories reuse the same pointer and keep the
  // root alive as their parent.
  if (!mem->parent) delete m->host;
  g_free(m);
}

// Returns the unshifted base; GStreamer adds the memory's offset to it when mapping, and the flags
// are ignored because the bytes are always host-accessible.
gpointer hostmem_map(GstMemory* mem, gsize, GstMapFlags) { return reinterpret_cast<HostMemory*>(mem)->data; }

void hostmem_unmap(GstMemory*) {}

GstMemory* hostmem_share(GstMemory* mem, gssize offset, gssize size) {
  auto* m = reinterpret_cast<HostMemory*>(mem);
  GstMemory* parent = mem->parent ? mem->parent : mem;
  // A size of -1 means everything after offset. Example: a 100-byte memory shared at offset 20
  // gives an 80-byte view.
  if (size == -1) size = mem->size - offset;
  GstMemory* shared =
      wrap(mem->allocator, parent, m->host, m->data, mem->maxsize, mem->align, mem->offset + offset, size,
           static_cast<GstMemoryFlags>(GST_MINI_OBJECT_FLAGS(parent) | GST_MINI_OBJECT_FLAG_LOCK_READONLY));
  return shared;
}

}  // namespace

static void lwgst_hostmem_allocator_class_init(LwgstHostMemAllocatorClass* klass) {
  GstAllocatorClass* alloc_class = GST_ALLOCATOR_CLASS(klass);
  alloc_class->alloc = hostmem_alloc;
  alloc_class->free = hostmem_free;
}

static void lwgst_hostmem_allocator_init(LwgstHostMemAllocator* self) {
  GstAllocator* alloc = GST_ALLOCATOR_CAST(self);
  alloc->mem_type = kAllocatorName;
  alloc->mem_map = hostmem_map;
  alloc->mem_unmap = hostmem_unmap;
  alloc->mem_share = hostmem_share;
}

GstAllocator* lwgst_hostmem_allocator_get(void) {
  // Created once; C++ guarantees this static initializer runs only once even with concurrent first
  // callers.
  static GstAllocator* allocator = [] {
    GstAllocator* a = GST_ALLOCATOR_CAST(g_object_new(LWGST_TYPE_HOSTMEM_ALLOCATOR, nullptr));
    gst_object_ref_sink(a);
    // Lives as long as the process, like GStreamer's own system allocator.
    GST_OBJECT_FLAG_SET(a, GST_OBJECT_FLAG_MAY_BE_LEAKED);
    return a;
  }();
  // Each call returns a fresh reference that the caller must unref, as the pool setup below does.
  return GST_ALLOCATOR_CAST(gst_object_ref(allocator));
}

gboolean lwgst_is_hostmem(GstMemory* mem) { return mem && gst_memory_is_type(mem, kAllocatorName); }

GstBufferPool* lwgst_hostmem_pool_new(GstCaps* caps, guint min_buffers, guint max_buffers, gboolean video_meta) {
  GstVideoInfo info;
  // Returns null for caps that are not raw video; pool creation fails the same way if the config
  // is rejected.
  if (!gst_video_info_from_caps(&info, caps)) return nullptr;
  GstBufferPool* pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  // Buffer size is the full frame size computed from the caps, including GStreamer's default
  // stride padding.
  gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), min_buffers,
                                    max_buffers);
  GstAllocator* allocator = lwgst_hostmem_allocator_get();
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = 63;  // cache lines and vector loads
  gst_buffer_pool_config_set_allocator(config, allocator, &params);
  // The config holds its own reference to the allocator, so this one can be dropped.
  gst_object_unref(allocator);
  if (video_meta) gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  if (!gst_buffer_pool_set_config(pool, config)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}
