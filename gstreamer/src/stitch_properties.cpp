// The element's properties: the settings the stitcher starts with, and its counters.
#include "stitch_private.hpp"

namespace lwgst {

namespace {

// PROP_0 fills id 0, which GObject does not allow for a property. The last two ids are read-only
// counters and never reach setProperty.
enum { PROP_0, PROP_SETTINGS, PROP_SEAMLESS, PROP_FUSED, PROP_ASYNC, PROP_DROP_COUNT, PROP_STITCH_TIME };

// Every write happens under the object lock, matching the lock named in StitchPrivate for
// properties. Values take effect only when the engine is built from them.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  StitchPrivate* p = P(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_SETTINGS: {
      const gchar* s = g_value_get_string(value);
      // A NULL string is stored as empty rather than kept as a null pointer.
      p->settings = s ? s : "";
      break;
    }
    // Setting a boolean stores 1 or 0, replacing -1, which EngineOptions reads as "as the document
    // says". Once set, the document's own value is overridden even when false is written.
    case PROP_SEAMLESS: p->seamless = g_value_get_boolean(value) ? 1 : 0; break;
    case PROP_FUSED: p->fused = g_value_get_boolean(value) ? 1 : 0; break;
    // async is a plain bool, with no "as the document says" state.
    case PROP_ASYNC: p->async = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

// Reads take the same object lock as writes. The counters are atomics and are loaded on their own.
void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  StitchPrivate* p = P(object);
  GST_OBJECT_LOCK(object);
  switch (id) {
    case PROP_SETTINGS: g_value_set_string(value, p->settings.c_str()); break;
    // The unset value -1 reads back as false, so a reader cannot tell "unset" from "off".
    case PROP_SEAMLESS: g_value_set_boolean(value, p->seamless == 1); break;
    case PROP_FUSED: g_value_set_boolean(value, p->fused == 1); break;
    case PROP_ASYNC: g_value_set_boolean(value, p->async); break;
    case PROP_DROP_COUNT: g_value_set_uint64(value, p->drops.load()); break;
    case PROP_STITCH_TIME: {
      const guint64 n = p->stitched.load();
      // Mean milliseconds per stitched pair: total nanoseconds / 1e6 / pairs. Example: 45,000,000
      // ns over 3 pairs gives 15.0 ms. With no pair stitched yet it reads 0 rather than dividing
      // by zero.
      g_value_set_double(value, n ? p->stitch_ns.load() / 1e6 / n : 0.0);
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

}  // namespace

void installProperties(GObjectClass* gobject_class) {
  gobject_class->set_property = setProperty;
  gobject_class->get_property = getProperty;

  // GST_PARAM_MUTABLE_READY marks these properties as changeable only in the NULL or READY state,
  // before the engine is built.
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
  // Counted as a drop is each input frame that had no partner at its time, from either camera.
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
}

}  // namespace lwgst
