"""The three-thread pipeline from Python: feed, fetch, the output callback under the GIL."""
import faulthandler
import sys
import threading
import time

import cv2
import numpy as np
import pytest

import lumaweave

# A deadlock must fail the run, not hang it: dump every thread and exit.
DEADLINE_S = 240


@pytest.fixture(autouse=True)
def deadline():
    faulthandler.dump_traceback_later(DEADLINE_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def rgba_pairs(rig):
    return [tuple(cv2.cvtColor(f, cv2.COLOR_BGR2RGBA) for f in rig.frames(i)) for i in range(3)]


@pytest.fixture(scope="module")
def expected(rig):
    """The library's synchronous panorama of each pair (BGR)."""
    with lumaweave.LiveStitcher(rig.settings()) as st:
        st.prepare((1280, 720))
        return [st.process(*rig.frames(i)) for i in range(3)]


def test_callback_gets_every_frame_in_order_while_python_is_busy(rig, rgba_pairs, expected):
    received = []
    done = threading.Event()
    frames = 100

    def on_frame(image, timestamp):
        received.append((timestamp, image))
        if len(received) == frames:
            done.set()

    busy = threading.Event()
    spins = [0]

    def spin():  # another Python thread holding the GIL whenever it can
        while not busy.is_set():
            spins[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        with lumaweave.LiveStitcher(rig.settings()) as st:
            st.set_output_callback(on_frame)
            st.prepare((1280, 720), enable_async=True)
            assert st.async_enabled
            for t in range(frames):
                assert st.feed(*rgba_pairs[t % 3], timestamp=1000 + t)
            assert done.wait(DEADLINE_S - 30), f"only {len(received)} of {frames} frames came back"
    finally:
        busy.set()
        spinner.join()
    assert [t for t, _ in received] == [1000 + t for t in range(frames)]
    for t, image in received[:3] + received[-3:]:
        assert image.shape[2] == 4
        assert np.array_equal(cv2.cvtColor(image, cv2.COLOR_RGBA2BGR), expected[(t - 1000) % 3])
    assert spins[0] > 0


def test_fetch_returns_bgr_frames_in_order(rig, rgba_pairs, expected):
    with lumaweave.LiveStitcher(rig.settings()) as st:
        assert st.fetch() == (False, None, 0)  # pipeline off
        st.prepare((1280, 720), enable_async=True)
        for t in range(3):
            assert st.feed(*rgba_pairs[t], timestamp=t + 1)
        got = []
        deadline = time.monotonic() + 60
        while len(got) < 3 and time.monotonic() < deadline:
            ok, image, ts = st.fetch()
            if ok:
                got.append((ts, image))
            else:
                time.sleep(0.005)
    assert [ts for ts, _ in got] == [1, 2, 3]
    for i, (_, image) in enumerate(got):
        assert np.array_equal(image, expected[i])


def test_close_wakes_a_blocked_feed(rig, rgba_pairs):
    st = lumaweave.LiveStitcher(rig.settings(), buffer_size=2)
    st.prepare((1280, 720), enable_async=True)
    results = []

    def producer():  # nobody fetches: the third feed blocks
        for t in range(3):
            results.append(st.feed(*rgba_pairs[0], timestamp=t))

    thread = threading.Thread(target=producer)
    thread.start()
    time.sleep(1.0)
    assert thread.is_alive() and results == [True, True]
    st.close()
    thread.join(30)
    assert not thread.is_alive()
    assert results == [True, True, False]


def test_callback_errors_are_reported_and_the_pipeline_goes_on(rig, rgba_pairs, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u))
    seen = []
    holder = {}

    def bad(image, timestamp):
        seen.append(timestamp)
        if timestamp == 0:
            raise ValueError("callback failed on purpose")
        if timestamp == 1:
            holder["st"].prepare((1280, 720))  # not allowed from the pipeline's thread

    with lumaweave.LiveStitcher(rig.settings()) as st:
        holder["st"] = st
        st.set_output_callback(bad)
        st.prepare((1280, 720), enable_async=True)
        for t in range(3):
            st.feed(*rgba_pairs[0], timestamp=t)
        deadline = time.monotonic() + 60
        while len(seen) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert seen == [0, 1, 2]
    messages = [str(r.exc_value) for r in reports]
    assert "callback failed on purpose" in messages[0]
    assert "cannot be called from the output callback" in messages[1]


def test_refused_calls(rig, rgba_pairs):
    with lumaweave.LiveStitcher(rig.settings()) as st:
        st.prepare((1280, 720))
        with pytest.raises(lumaweave.Error, match="the pipeline is not running"):
            st.feed(*rgba_pairs[0])
        st.prepare((1280, 720), enable_async=True)
        with pytest.raises(ValueError, match=r"frame0 must have shape \(H, W, 4\), got \(720, 1280, 3\)"):
            st.feed(*rig.frames(0))
        with pytest.raises(lumaweave.Error, match="the pipeline is running: use feed and fetch"):
            st.process(*rig.frames(0))
        with pytest.raises(TypeError, match="callback must be callable"):
            st.set_output_callback(5)
