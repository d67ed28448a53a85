"""Shared fixtures: the synthetic rig (written once per build by the C++ reference program) and
the library's own results on the same inputs."""
import fcntl
import json
import os
import subprocess
from pathlib import Path

import cv2
import numpy as np
import pytest

REFERENCE = os.environ.get("LW_PY_REFERENCE", "")
BUILD_DIR = Path(os.environ.get("LW_BUILD_DIR", "."))
OPENCV_DATA = Path("/usr/share/doc/opencv-doc/examples/data")
RIG_SIZE = (1280, 720)


def reference(*args, cwd=None):
    """Runs the C++ reference program; fails the test with its output when it fails."""
    assert REFERENCE, "LW_PY_REFERENCE is not set (run the tests through CTest)"
    run = subprocess.run([REFERENCE, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"lw_py_reference {' '.join(map(str, args))} failed:\n{run.stdout}\n{run.stderr}"
    return run


class Rig:
    def __init__(self, folder: Path):
        self.dir = folder
        self.stitch_settings = folder / "stitch.json"
        self.calibrate_settings = folder / "calibrate.json"
        self.true_params = folder / "camera_params.yml"
        self.pairs = [(folder / f"pair{i}_0.png", folder / f"pair{i}_1.png") for i in range(3)]
        self.videos = (folder / "camera0.avi", folder / "camera1.avi")

    def frames(self, i=0):
        return tuple(cv2.imread(str(p)) for p in self.pairs[i])

    def settings(self, **extra):
        s = json.loads(self.stitch_settings.read_text())
        s.update(extra)
        return s


@pytest.fixture(scope="session")
def rig():
    """A 1280x720 rig with a barrel lens: PNG pairs of three scenes, their videos, camera files."""
    folder = BUILD_DIR / "python" / "tests" / "rig"
    folder.parent.mkdir(parents=True, exist_ok=True)
    stamp = folder / "done"
    with open(folder.parent / "rig.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # suites may run in parallel under ctest -j
        if not stamp.exists() or stamp.stat().st_mtime < os.path.getmtime(REFERENCE):
            reference("rig", folder, *RIG_SIZE)
            stamp.write_text("ok\n")
    return Rig(folder)


@pytest.fixture
def library_panorama(rig, tmp_path):
    """The C++ library's panorama of a pair under given settings (dict), read back as an array."""

    def run(settings: dict, pair=0):
        path = tmp_path / "settings.json"
        path.write_text(json.dumps(settings))
        out = tmp_path / "cpp.png"
        reference("stitch", path, *rig.pairs[pair], out)
        return cv2.imread(str(out))

    return run


def relative_angle_deg(cameras):
    """Angle of camera 1's rotation relative to camera 0's."""
    r = np.asarray(cameras[0]["R"]).T @ np.asarray(cameras[1]["R"])
    return np.degrees(np.arccos(np.clip((np.trace(r) - 1) / 2, -1, 1)))


def rotation_error_deg(a, b):
    """Angle between two relative rotations (camera 0 to camera 1) of two calibrations."""
    ra = np.asarray(a[0]["R"]).T @ np.asarray(a[1]["R"])
    rb = np.asarray(b[0]["R"]).T @ np.asarray(b[1]["R"])
    d = ra.T @ rb
    return np.degrees(np.arccos(np.clip((np.trace(d) - 1) / 2, -1, 1)))
