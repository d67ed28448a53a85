"""Arrays in and out of the stitcher: the copy rule, bad input, references and memory."""
import gc
import json
import sys
import tracemalloc

import numpy as np
import pytest

import lumaweave


@pytest.fixture(scope="module")
def prepared(rig):
    st = lumaweave.LiveStitcher(rig.settings())
    st.prepare((1280, 720))
    yield st
    st.close()


@pytest.fixture(scope="module")
def frames(rig):
    return rig.frames(0)


def test_layouts_give_the_panorama_of_packed_frames(prepared, frames):
    f0, f1 = frames
    expected = prepared.process(f0, f1)
    big = np.zeros((740, 1320, 3), np.uint8)
    big[10:730, 20:1300] = f0
    layouts = {
        "crop view (used in place)": big[10:730, 20:1300],
        "Fortran order (copied)": np.asfortranarray(f0),
        "channel-reversed twice (copied)": f0[:, :, ::-1][:, :, ::-1],
        "read-only": np.frombuffer(f0.tobytes(), np.uint8).reshape(f0.shape),
    }
    for name, view in layouts.items():
        assert np.array_equal(prepared.process(view, f1), expected), name


def test_out_receives_the_panorama_in_place(prepared, frames):
    w, h = prepared.output_size()
    out = np.zeros((h, w, 3), np.uint8)
    result = prepared.process(*frames, out=out)
    assert result is out
    assert np.array_equal(out, prepared.process(*frames))


BAD_FRAMES = [
    # (frame0, exception, text in the message)
    ([[0, 1, 2]], TypeError, "frame0 must be a numpy.ndarray of uint8 with shape (H, W, 3), got list"),
    (np.zeros((720, 1280, 3), np.float32), TypeError, "frame0 must be a numpy.ndarray of uint8, got dtype float32"),
    (np.zeros((720, 1280), np.uint8), ValueError, "frame0 must have shape (H, W, 3), got (720, 1280)"),
    (np.zeros((720, 1280, 4), np.uint8), ValueError, "frame0 must have shape (H, W, 3), got (720, 1280, 4)"),
    (np.zeros((0, 1280, 3), np.uint8), ValueError, "frame0 is empty: shape (0, 1280, 3)"),
    (np.zeros((719, 1280, 3), np.uint8), ValueError, "frame0 is 1280x719, the stitcher is prepared for 1280x720"),
]


@pytest.mark.parametrize("frame0,exc,text", BAD_FRAMES)
def test_bad_frames_raise_naming_what_was_expected(prepared, frames, frame0, exc, text):
    with pytest.raises(exc) as err:
        prepared.process(frame0, frames[1])
    assert text in str(err.value)


def test_bad_out_and_sizes(prepared, frames):
    with pytest.raises(ValueError, match=r"out must have shape \(\d+, \d+, 3\)"):
        prepared.process(*frames, out=np.zeros((10, 10, 3), np.uint8))
    w, h = prepared.output_size()
    ro = np.zeros((h, w, 3), np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="out is read-only"):
        prepared.process(*frames, out=ro)
    with pytest.raises(TypeError, match=r"size must be a \(width, height\) pair"):
        prepared.prepare("1280x720")
    with pytest.raises(ValueError, match="size must be positive"):
        prepared.prepare((0, 720))


def test_settings_that_do_not_load_carry_the_reason(rig, tmp_path, frames):
    with pytest.raises(ValueError, match=r"(?s)LiveStitcher settings do not load: .*Syntax error"):
        lumaweave.LiveStitcher('{"cameras_calib": ')
    with pytest.raises(ValueError, match="LiveStitcher settings do not load: .*"):
        lumaweave.LiveStitcher({"num_bands": "many"})
    with pytest.raises(FileNotFoundError, match="no_such.json"):
        lumaweave.LiveStitcher(tmp_path / "no_such.json")
    with pytest.raises(TypeError, match="settings must be a dict, a JSON string or a path, got int"):
        lumaweave.LiveStitcher(5)
    with pytest.raises(ValueError, match="buffer_size must be at least 1"):
        lumaweave.LiveStitcher({}, buffer_size=0)
    # The library's own preparation failures, word for word.
    cases = {
        "Camera params is not set!": {},
        f"Failed loading camera params from {tmp_path}/missing.yml": {"cameras_calib": str(tmp_path / "missing.yml")},
        "Unsupported warper type.": rig.settings(warping_mode="Spherical"),
    }
    for text, settings in cases.items():
        st = lumaweave.LiveStitcher(settings)
        with pytest.raises(lumaweave.Error) as err:
            st.prepare((1280, 720))
        assert text in str(err.value)
        assert not st.prepared
        with pytest.raises(lumaweave.Error, match="not prepared"):
            st.process(*frames)


def test_settings_as_dict_json_and_path_are_the_same(rig, frames, tmp_path):
    path = tmp_path / "s.json"
    path.write_text(json.dumps(rig.settings()))
    results = []
    for settings in (rig.settings(), json.dumps(rig.settings()), path, str(path)):
        with lumaweave.LiveStitcher(settings) as st:
            st.prepare((1280, 720))
            results.append(st.process(*frames))
    assert all(np.array_equal(r, results[0]) for r in results)


def test_closed_stitcher_refuses(rig, frames):
    st = lumaweave.LiveStitcher(rig.settings())
    st.prepare((1280, 720))
    st.close()
    assert st.closed
    with pytest.raises(lumaweave.Error, match="closed"):
        st.process(*frames)
    st.close()  # twice is fine


def test_no_reference_leak_over_a_thousand_calls(prepared, frames):
    f0, f1 = frames
    w, h = prepared.output_size()
    out = np.zeros((h, w, 3), np.uint8)
    before = (sys.getrefcount(f0), sys.getrefcount(f1), sys.getrefcount(out))
    for _ in range(1000):
        prepared.process(f0, f1, out=out)
    assert (sys.getrefcount(f0), sys.getrefcount(f1), sys.getrefcount(out)) == before
    # New panoramas each call: Python memory must not grow with the number of calls.
    gc.collect()
    tracemalloc.start()
    for _ in range(20):
        prepared.process(f0, f1)
    base, _ = tracemalloc.get_traced_memory()
    for _ in range(1000):
        prepared.process(f0, f1)
    gc.collect()
    now, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert now - base < 1 << 20, f"Python memory grew by {now - base} bytes over 1000 calls"


def test_library_messages_go_to_python_logging(rig, caplog, capfd):
    caplog.set_level("INFO", logger="lumaweave")
    with lumaweave.LiveStitcher(rig.settings(cameras_info="")) as st:
        st.prepare((1280, 720))
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert "!!! Undistortion is not enabled !!!" in warnings
    infos = [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    assert "Enable console log: WARNING" in infos and any(m.startswith("Warping output size") for m in infos)
    out, err = capfd.readouterr()
    assert "Undistortion is not enabled" not in out + err  # nothing on the console
    # The threshold chosen from Python holds over the constructors' reset.
    lumaweave.set_log_level("INFO")
    try:
        lumaweave.LiveStitcher(rig.settings())
        assert lumaweave.log_level() == "INFO"
    finally:
        lumaweave.set_log_level("WARNING")
    with pytest.raises(ValueError, match="unknown log level 'loud'"):
        lumaweave.set_log_level("loud")
