"""The README's Python examples run as written: the first on the rig's two videos, the second
with its two cameras played from those videos and the window replaced by a recorder."""
import os
import re
import shutil
from pathlib import Path

import cv2
import pytest

import lumaweave
from conftest import rotation_error_deg

VideoCapture = cv2.VideoCapture  # the real one, before a test replaces it
README = Path(os.environ.get("LW_README", Path(__file__).parents[2] / "README.md"))


def examples():
    text = README.read_text()
    start = text.index("## Python: the module `lumaweave`")
    section = text[start:text.index("\n## ", start + 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture
def workdir(rig, tmp_path, monkeypatch):
    for name in ("camera0.avi", "camera1.avi", "camera_info.json"):
        shutil.copy(rig.dir / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_readme_has_both_examples():
    assert len(examples()) == 2


def test_calibrate_and_stitch_two_videos(rig, workdir):
    exec(compile(examples()[0], "README example 1", "exec"), {})
    cameras, _ = lumaweave.load_camera_params("camera_params.yml")
    truth, _ = lumaweave.load_camera_params(str(rig.true_params))
    assert rotation_error_deg(cameras, truth) < 0.3
    video = cv2.VideoCapture("stitched.avi")
    assert int(video.get(cv2.CAP_PROP_FRAME_COUNT)) == 45
    assert video.get(cv2.CAP_PROP_FRAME_WIDTH) > 1280


class PlayedCamera:
    """cv2.VideoCapture(0) and (1) as the rig's two videos, played in a loop."""

    def __init__(self, index):
        self.video = VideoCapture(f"camera{index}.avi")

    def read(self):
        ok, frame = self.video.read()
        if not ok:
            self.video.set(cv2.CAP_PROP_POS_FRAMES, 0)
            ok, frame = self.video.read()
        return ok, frame


def test_calibrate_and_stitch_two_cameras(workdir, monkeypatch):
    shown = []
    keys = iter([-1, -1, -1, 27])
    monkeypatch.setattr(cv2, "VideoCapture", PlayedCamera)
    monkeypatch.setattr(cv2, "imshow", lambda name, image: shown.append(image))
    monkeypatch.setattr(cv2, "waitKey", lambda delay: next(keys))
    exec(compile(examples()[1], "README example 2", "exec"), {})
    assert len(shown) == 3 and shown[0].shape[1] > 1280
    assert Path("camera_params.yml").exists()
