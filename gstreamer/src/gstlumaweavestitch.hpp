// lumaweavestitch: two cameras in (sink_0 left, sink_1 right), one stitched panorama out.
#pragma once

#include <gst/base/gstaggregator.h>

G_BEGIN_DECLS

#define LUMAWEAVE_TYPE_STITCH (lumaweave_stitch_get_type())
G_DECLARE_FINAL_TYPE(LumaweaveStitch, lumaweave_stitch, LUMAWEAVE, STITCH, GstAggregator)

G_END_DECLS
