"""The stitcher from Python gives the library's own panorama, in every mode."""
import threading
import time

import numpy as np
import pytest

import lumaweave

MODES = {
    "default": {},
    "plane, no undistortion": {"warping_mode": "plane", "cameras_info": ""},
    "fused": {"fused_warping": True},
    "seamless": {
        "seamless": True,
        "expos_comp_mode": "gain_blocks",
        "seam_find_mode": "gc_color",
        "blending_mode": "multiband",
        "seamFindMargin": 160,
    },
}


@pytest.mark.parametrize("mode", MODES)
def test_process_equals_the_library(rig, library_panorama, mode):
    settings = rig.settings(**MODES[mode])
    expected = library_panorama(settings)
    f0, f1 = rig.frames(0)
    with lumaweave.LiveStitcher(settings) as st:
        st.prepare((1280, 720))
        pano = st.process(f0, f1)
        assert st.output_size() == (pano.shape[1], pano.shape[0])
        assert st.input_size() == (1280, 720)
        assert pano.dtype == np.uint8 and pano.flags.c_contiguous
        assert np.array_equal(pano, expected)
        if mode == "seamless":
            x, y, w, h = st.blended_rect()
            assert w == 160 and h > 0
            masks = st.seam_masks()
            assert len(masks) == 2 and all(m.shape == (h, w) for m in masks)
            # Each camera gives part of the strip, and together they cover nearly all of it.
            assert all(0 < np.count_nonzero(m) < m.size for m in masks)
            assert np.mean((masks[0] > 0) | (masks[1] > 0)) > 0.9
        else:
            assert st.seam_masks() == []


def test_reprepare_for_another_size(rig):
    f0, f1 = rig.frames(0)
    small = [np.ascontiguousarray(f[::2, ::2]) for f in (f0, f1)]
    with lumaweave.LiveStitcher(rig.settings()) as st:
        st.prepare((1280, 720))
        big = st.process(f0, f1)
        st.prepare((640, 360))
        assert st.input_size() == (640, 360)
        pano = st.process(*small)
        assert pano.shape[1] < big.shape[1]


def test_process_releases_the_gil(rig):
    """A second Python thread keeps counting while process works."""
    f0, f1 = rig.frames(0)
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    with lumaweave.LiveStitcher(rig.settings()) as st:
        st.prepare((1280, 720))
        st.process(f0, f1)
        worker = threading.Thread(target=count)
        worker.start()
        try:
            advanced, spent = 0, 0.0
            for _ in range(10):
                c0, t0 = counter[0], time.perf_counter()
                st.process(f0, f1)
                spent += time.perf_counter() - t0
                advanced += counter[0] > c0
        finally:
            stop.set()
            worker.join()
    # With the GIL held the counter could not move during a call at all.
    assert advanced >= 8, f"the other thread ran during only {advanced} of 10 calls ({spent:.2f} s)"
