// Page-locked frame memory for the element's pads: a GstAllocator whose memories are the
// library's HostMem, so uploads and downloads on a GPU build are DMA transfers instead of
// staged pageable copies, and video buffer pools over it (proposed upstream, used downstream).
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

#define LWGST_TYPE_HOSTMEM_ALLOCATOR (lwgst_hostmem_allocator_get_type())
G_DECLARE_FINAL_TYPE(LwgstHostMemAllocator, lwgst_hostmem_allocator, LWGST, HOSTMEM_ALLOCATOR, GstAllocator)

// The process's one allocator (a new reference).
GstAllocator* lwgst_hostmem_allocator_get(void);
// Whether the memory came from it.
gboolean lwgst_is_hostmem(GstMemory* mem);

// A video buffer pool for caps whose buffers live in page-locked memory (not yet active).
GstBufferPool* lwgst_hostmem_pool_new(GstCaps* caps, guint min_buffers, guint max_buffers, gboolean video_meta);

G_END_DECLS
