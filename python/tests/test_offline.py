"""The offline stitchers from Python give the library's panoramas."""
import cv2
import numpy as np
import pytest

import lumaweave
from conftest import reference


@pytest.fixture(scope="module")
def views(tmp_path_factory):
    folder = tmp_path_factory.mktemp("views")
    reference("views", folder)
    paths = sorted(folder.glob("view*.png"))
    return paths, [cv2.imread(str(p)) for p in paths]


def same_run_conditions():
    # Every OpenCV stage on this thread, with a fresh generator: the reference does the same.
    cv2.setNumThreads(0)
    cv2.setRNGSeed(0)


@pytest.mark.parametrize(
    "kind,flags",
    [
        ("detailed", ["--warp", "spherical"]),
        ("detailed", ["--features", "orb", "--warp", "cylindrical", "--blend", "feather"]),
        ("simple", ["--mode", "panorama"]),
    ],
)
def test_stitch_equals_the_library(views, tmp_path, kind, flags):
    paths, images = views
    reference(kind, tmp_path / "cpp.png", len(paths), *paths, *flags)
    expected = cv2.imread(str(tmp_path / "cpp.png"))
    stitcher = lumaweave.DetailedStitcher(flags) if kind == "detailed" else lumaweave.ImageStitcher(flags)
    same_run_conditions()
    ok, pano = stitcher.stitch(images)
    assert ok
    assert pano.dtype == np.uint8 and pano.shape == expected.shape
    assert np.array_equal(pano, expected)


def test_flags_and_failures(views):
    _, images = views
    with pytest.raises(ValueError, match="DetailedStitcher flags refused: Unknown argument"):
        lumaweave.DetailedStitcher(["--no-such-flag"])
    with pytest.raises(ValueError, match="ImageStitcher flags refused: Bad --mode flag value"):
        lumaweave.ImageStitcher(["--mode", "affine"])
    assert "--mode (panorama|scans)" in lumaweave.ImageStitcher().description()
    assert "--warp" in lumaweave.DetailedStitcher().description()
    scans = lumaweave.ImageStitcher(["--d3", "--mode", "scans"])
    assert scans.mode == "scans" and scans.divide_images
    assert lumaweave.DetailedStitcher().stitch(images[:1]) == (False, None)
    assert lumaweave.ImageStitcher().stitch(images[:1]) == (False, None)
    with pytest.raises(TypeError, match=r"images\[1\] must be a numpy.ndarray of uint8"):
        lumaweave.ImageStitcher().stitch([images[0], "view1.png"])
    with pytest.raises(TypeError, match="images must be a sequence of uint8 BGR arrays, got one ndarray"):
        lumaweave.ImageStitcher().stitch(images[0])
