"""lumaweave: the two-camera rig's live stitcher, calibrator, SURF and offline stitchers.

NumPy arrays in and out, with cv2's habits: frames are uint8 BGR arrays of shape (H, W, 3)
(RGBA (H, W, 4) for the pipeline's feed), sizes are (width, height) tuples, keypoints are
cv2.KeyPoint objects, and OpenCV's own errors surface as cv2.error.

    import cv2, lumaweave
    stitcher = lumaweave.LiveStitcher("stitch.json")
    stitcher.prepare((1280, 720))
    panorama = stitcher.process(left, right)

The library's log records go to the Python logger "lumaweave" (see set_log_level).
"""
import atexit as _atexit

import cv2 as _cv2  # noqa: F401  (keypoints and errors are cv2's types)

from ._lumaweave import (  # noqa: F401
    DetailedStitcher,
    Error,
    ImageStitcher,
    LiveCalibrator,
    LiveStitcher,
    SURF,
    SURF_create,
    backend,
    load_camera_params,
    log_level,
    set_log_level,
)
from ._lumaweave import _close_all_stitchers, _python_exiting

__all__ = [
    "DetailedStitcher",
    "Error",
    "ImageStitcher",
    "LiveCalibrator",
    "LiveStitcher",
    "SURF",
    "SURF_create",
    "backend",
    "load_camera_params",
    "log_level",
    "set_log_level",
]



def _at_exit():
    # Pipeline threads must stop, and the library's messages leave Python's logging, before the
    # interpreter goes away under them.
    _close_all_stitchers()
    _python_exiting()


_atexit.register(_at_exit)
