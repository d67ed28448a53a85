"""SURF from Python: the library's keypoints and descriptors, as cv2 detectors give them."""
import cv2
import numpy as np
import pytest

import lumaweave
from conftest import OPENCV_DATA, reference

IMAGE = OPENCV_DATA / "graf1.png"


def by_position(keypoints, descriptors):
    """Keypoints (as tuples) and descriptor rows in one order: detection order is not fixed."""
    rows = [(k.pt[0], k.pt[1], k.size, k.angle, k.response, k.octave, i) for i, k in enumerate(keypoints)]
    rows.sort()
    return [r[:6] for r in rows], descriptors[[r[6] for r in rows]]


def test_keypoints_and_descriptors_equal_the_library(tmp_path):
    gray = cv2.imread(str(IMAGE), cv2.IMREAD_GRAYSCALE)
    surf = lumaweave.SURF_create(hessianThreshold=300)
    keypoints, descriptors = surf.detectAndCompute(gray, None)
    assert isinstance(keypoints, tuple) and isinstance(keypoints[0], cv2.KeyPoint)
    assert descriptors.dtype == np.float32 and descriptors.shape == (len(keypoints), surf.descriptorSize())

    reference("surf", IMAGE, 300, tmp_path / "cpp.yml")
    fs = cv2.FileStorage(str(tmp_path / "cpp.yml"), cv2.FILE_STORAGE_READ)
    cpp_kp = [cv2.KeyPoint(*map(float, r[:5]), int(r[5]), int(r[6])) for r in fs.getNode("keypoints").mat()]
    cpp_desc = fs.getNode("descriptors").mat()
    ours, ours_desc = by_position(keypoints, descriptors)
    theirs, theirs_desc = by_position(cpp_kp, cpp_desc)
    assert len(ours) == len(theirs) > 100
    assert np.allclose(np.array(ours), np.array(theirs), rtol=0, atol=1e-4)
    assert np.array_equal(ours_desc, theirs_desc)

    # detect() alone gives the same keypoints; a colour image is converted to grey first.
    assert len(surf.detect(gray)) == len(keypoints)
    colour = cv2.imread(str(IMAGE))
    assert len(surf.detect(colour)) == pytest.approx(len(keypoints), rel=0.02)


def test_mask_compute_and_parameters():
    gray = cv2.imread(str(IMAGE), cv2.IMREAD_GRAYSCALE)
    surf = lumaweave.SURF.create(300)
    mask = np.zeros_like(gray)
    mask[:, : gray.shape[1] // 2] = 255
    left = surf.detect(gray, mask)
    assert left and all(k.pt[0] < gray.shape[1] // 2 + 1 for k in left)
    keypoints, descriptors = surf.compute(gray, left)
    assert len(keypoints) == len(descriptors)
    surf.setExtended(True)
    assert surf.getExtended() and surf.descriptorSize() == 128
    assert surf.getHessianThreshold() == 300 and surf.defaultNorm() == cv2.NORM_L2
    flat = np.zeros((64, 64), np.uint8)
    assert surf.detectAndCompute(flat, None) == ((), None)


def test_bad_input():
    surf = lumaweave.SURF_create()
    gray = np.zeros((100, 100), np.uint8)
    with pytest.raises(TypeError, match="image must be a numpy.ndarray of uint8, got dtype float64"):
        surf.detect(np.zeros((100, 100)))
    with pytest.raises(ValueError, match=r"image must have shape \(H, W\) or \(H, W, 3 or 4\), got \(100, 100, 2\)"):
        surf.detect(np.zeros((100, 100, 2), np.uint8))
    with pytest.raises(ValueError, match=r"mask must have the image's size \(100, 100\), got \(50, 100\)"):
        surf.detect(gray, np.zeros((50, 100), np.uint8))
    with pytest.raises(TypeError, match="keypoints must be cv2.KeyPoint objects"):
        surf.compute(gray, [(1, 2)])
