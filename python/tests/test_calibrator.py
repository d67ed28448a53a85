"""The calibrator from Python recovers the rig as the library does."""
import json

import numpy as np
import pytest

import lumaweave
from conftest import reference, rotation_error_deg

# The calibrator's tolerance on the synthetic rigs (its accuracy study keeps within 0.3 degrees).
TOLERANCE_DEG = 0.3


@pytest.fixture(scope="module")
def calibrated(rig, tmp_path_factory):
    out = tmp_path_factory.mktemp("calib")
    settings = json.loads(rig.calibrate_settings.read_text())
    settings["cameras_calib"] = str(out / "python.yml")
    calib = lumaweave.LiveCalibrator(settings)
    added = [calib.add_frame(*rig.frames(i), f"{i:04d}") for i in range(3)]
    ok, pooled = calib.estimate()
    return calib, added, ok, pooled, out


def test_rotation_matches_the_truth_and_the_library(rig, calibrated):
    calib, added, ok, pooled, out = calibrated
    assert added == [True, True, True] and ok
    assert pooled.dtype == np.uint8 and pooled.ndim == 3
    assert calib.save()
    cameras, size = lumaweave.load_camera_params(str(out / "python.yml"))
    truth, _ = lumaweave.load_camera_params(str(rig.true_params))
    reference("calibrate", rig.calibrate_settings, out / "cpp.yml", *[p for pair in rig.pairs for p in pair])
    cpp, cpp_size = lumaweave.load_camera_params(str(out / "cpp.yml"))
    assert size == cpp_size == (640, 360)
    assert rotation_error_deg(cameras, truth) < TOLERANCE_DEG
    assert rotation_error_deg(cpp, truth) < TOLERANCE_DEG
    assert rotation_error_deg(cameras, cpp) < 0.05
    assert cameras[0]["focal"] == pytest.approx(cpp[0]["focal"], rel=2e-3)


def test_pairs_pictures_and_preview(rig, calibrated):
    calib, *_ = calibrated
    assert calib.frames() == ["0000", "0001", "0002"]
    picture = calib.visual_matches("0001")
    assert picture.shape == (360, 1280, 3)
    assert calib.visual_matches("nope") is None
    assert calib.visual_coverage("0001").shape == (360, 1280, 3)
    preview = calib.evaluate(*rig.frames(0))
    assert preview.ndim == 3 and preview.shape[1] > 1280
    assert preview.mean() > 20  # a picture, not a blank buffer


def test_remove_load_and_refusals(rig, calibrated, tmp_path):
    calib, *_ = calibrated
    other = lumaweave.LiveCalibrator(str(rig.calibrate_settings))
    with pytest.raises(ValueError, match="id must be a non-empty string"):
        other.add_frame(*rig.frames(0), "")
    with pytest.raises(ValueError, match="must have shape"):
        other.add_frame(rig.frames(0)[0][:, :, 0], rig.frames(0)[1], "a")
    with pytest.raises(ValueError, match="the two frames must have the same size"):
        other.add_frame(rig.frames(0)[0][:100], rig.frames(0)[1], "a")
    with pytest.raises(lumaweave.Error, match="evaluate refused"):
        other.evaluate(*rig.frames(0))  # not prepared
    assert other.last_reason == "Calibrator is not prepared yet!"
    assert other.prepare((1280, 720))
    with pytest.raises(lumaweave.Error, match="evaluate refused"):
        other.evaluate(*rig.frames(0))  # no calibration yet
    assert other.estimate() == (False, None)
    assert not other.save(str(tmp_path / "none.yml"))
    assert other.load(str(rig.true_params))
    assert other.evaluate(*rig.frames(0)).shape[2] == 3
    flat = np.zeros((720, 1280, 3), np.uint8)
    assert not other.add_frame(flat, flat, "flat")
    assert "Too less feature found for image" in other.last_reason
    assert other.add_frame(*rig.frames(1), "x")
    assert other.remove_frame("x") and other.frames() == []
    with pytest.raises(ValueError, match="LiveCalibrator settings do not load: .*"):
        lumaweave.LiveCalibrator("{ not json")
