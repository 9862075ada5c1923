import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import cubelift
import cubelift_tools
from cubelift_tools import preview
from cubelift_tools.envi import open_capture, plan_windows
from cubelift_tools.selection import SelectionError
from cubelift_tools.synthetic import write_synthetic_capture

Image = pytest.importorskip("PIL.Image", reason="pictures need Pillow (the cli extra)")


def cubelift_preview(*arguments):
    return subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "preview", *map(str, arguments)],
                          capture_output=True, text=True)


def with_header_lines(capture, *, drop=(), add=()):
    """Rewrites the capture's header without the values named in `drop`, plus the lines `add`."""
    header = Path(capture.header)
    kept, skipping = [], False
    for line in header.read_text().splitlines():
        if not line.startswith(" "):
            skipping = line.split(" = ")[0] in drop
        if not skipping:
            kept.append(line)
    header.write_text("\n".join(kept + list(add)) + "\n")


@pytest.fixture
def synthetic(tmp_path):
    """48 bands from 400 to 1000 nm, 12.77 nm apart."""
    return write_synthetic_capture(tmp_path, width=40, lines=30, bands=48)


def test_the_picture_is_samples_by_lines_from_the_bands_nearest_640_550_460(synthetic, tmp_path):
    png = tmp_path / "quick.png"
    run = cubelift_preview(synthetic.cube, "-o", png)
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout == (f"{png}: 40 x 30 pixels, red band 19 (642.5 nm), green band 12 (553.2 nm), "
                          "blue band 5 (463.8 nm)\n")
    with Image.open(png) as picture:
        assert picture.format == "PNG" and picture.mode == "RGB" and picture.size == (40, 30)


@pytest.mark.parametrize("arguments, bands", [
    (["--wavelengths", "700,800,900"], (23, 31, 39)),
    (["--bands", "47,0,1"], (47, 0, 1)),
])
def test_other_wavelengths_or_bands_can_be_asked_for(synthetic, tmp_path, arguments, bands):
    run = cubelift_preview(synthetic.header, "-o", tmp_path / "quick.png", *arguments)
    assert run.returncode == 0, run.stderr
    assert re.findall(r"band (\d+)", run.stdout) == [str(band) for band in bands]


def test_the_picture_is_each_calibrated_band_stretched(synthetic, tmp_path, monkeypatch):
    monkeypatch.setattr(preview, "WINDOW_BYTES", 7 * 40 * 3 * 4)  # windows of 7 lines of the three bands
    capture = open_capture(synthetic.header)
    choice = preview.choose_bands(capture)
    read = []
    rgb = preview.render(plan_windows(capture, synthetic.dark, synthetic.white), choice,
                         progress=read.append)
    assert read == [7, 7, 7, 7, 2]
    cube = cubelift.convert(synthetic.cube, 40, 48, synthetic.dark, synthetic.white, log_derive=False)
    expected = np.stack([preview.stretch(cube[band]) for band in choice.bands], axis=-1)
    assert rgb.dtype == np.uint8 and np.array_equal(rgb, expected)
    preview.write_png(tmp_path / "quick.png", rgb)
    with Image.open(tmp_path / "quick.png") as picture:
        assert np.array_equal(np.asarray(picture), expected)


def test_the_synthetic_scene_shows_its_materials(synthetic):
    """Water is dark and blue, the red roofs red and the fields yellow: a picture worth a look."""
    capture = open_capture(synthetic.header)
    rgb = preview.render(plan_windows(capture, synthetic.dark, synthetic.white),
                         preview.choose_bands(capture))
    colours = {tuple(int(c) // 64 for c in pixel) for pixel in rgb.reshape(-1, 3)}
    assert len(colours) >= 6


def test_without_wavelengths_evenly_spaced_bands_are_shown_and_said(synthetic, tmp_path):
    with_header_lines(synthetic, drop=("wavelength", "wavelength units"))
    png = tmp_path / "quick.png"
    run = cubelift_preview(synthetic.header, "-o", png)
    assert run.returncode == 0
    assert run.stderr == (f"cubelift preview: note: {synthetic.header} lists no wavelengths: showing "
                          "evenly spaced bands 40, 24 and 8 as red, green and blue\n")
    assert run.stdout == f"{png}: 40 x 30 pixels, red band 40, green band 24, blue band 8\n"
    explicit = cubelift_preview(synthetic.header, "-o", png, "--wavelengths", "640,550,460")
    assert explicit.returncode == 1
    assert explicit.stderr == (f"cubelift preview: error: {synthetic.header} lists no wavelengths; "
                               "choose bands by number with --bands R,G,B\n")


@pytest.mark.parametrize("count, bands", [(1, (0, 0, 0)), (2, (1, 1, 0)), (3, (2, 1, 0)),
                                          (6, (5, 3, 1)), (224, (186, 112, 37))])
def test_evenly_spaced_bands_cover_the_range(count, bands):
    assert preview.evenly_spaced_bands(count) == bands


def test_a_far_wavelength_is_refused_as_load_refuses_it_unless_bands_or_a_tolerance_allow_it(tmp_path):
    capture = write_synthetic_capture(tmp_path, width=8, lines=4, bands=4)  # 400, 600, 800, 1000 nm
    png = tmp_path / "quick.png"
    with pytest.raises(SelectionError) as refused:
        cubelift_tools.load(capture.header, wavelengths=[1150])
    run = cubelift_preview(capture.header, "-o", png, "--wavelengths", "1150,550,460")
    assert run.returncode == 1 and run.stdout == "" and not png.exists()
    assert run.stderr == f"cubelift preview: error: {refused.value}\n"
    # 640, 550 and 460 nm lie within half the largest gap, 100 nm, of bands 1, 1 and 0.
    near = cubelift_preview(capture.header, "-o", png)
    assert near.returncode == 0, near.stderr
    assert "red band 1 (600.0 nm), green band 1 (600.0 nm), blue band 0 (400.0 nm)" in near.stdout
    chosen = cubelift_preview(capture.header, "-o", png, "--bands", "3,2,1")
    assert chosen.returncode == 0
    assert "red band 3 (1000.0 nm), green band 2 (800.0 nm), blue band 1 (600.0 nm)" in chosen.stdout
    allowed = cubelift_preview(capture.header, "-o", png, "--wavelengths", "1150,550,460",
                               "--wavelength-tolerance", "200")
    assert allowed.returncode == 0, allowed.stderr
    assert "red band 3 (1000.0 nm)" in allowed.stdout


def test_a_band_that_does_not_exist_is_refused(synthetic, tmp_path):
    run = cubelift_preview(synthetic.header, "-o", tmp_path / "quick.png", "--bands", "48,1,2")
    assert run.returncode == 1
    assert run.stderr == (f"cubelift preview: error: band 48 does not exist: {synthetic.header} has "
                          "bands 0 to 47\n")


@pytest.mark.parametrize("values, expected", [
    (np.arange(101, dtype=np.float32), None),  # 2nd percentile 2, 98th 98
    (np.array([np.nan, -np.inf, np.inf, 5.0, 5.0], dtype=np.float32), [0, 0, 255, 0, 0]),
    (np.full(4, np.nan, dtype=np.float32), [0, 0, 0, 0]),
])
def test_stretch_maps_the_2nd_to_98th_percentile_onto_0_to_255(values, expected):
    stretched = preview.stretch(values)
    if expected is None:
        assert stretched[:3].tolist() == [0, 0, 0] and stretched[-3:].tolist() == [255, 255, 255]
        assert stretched[50] == 128 and stretched[26] == 64  # (26 - 2) / 96 * 255 = 63.75
    else:
        assert stretched.tolist() == expected


def test_the_readme_picture_is_the_preview_of_the_synthetic_capture(tmp_path):
    subprocess.run([sys.executable, "-m", "cubelift_tools.synthetic", "demo"], cwd=tmp_path,
                   check=True, capture_output=True)
    png = tmp_path / "preview.png"
    demo = tmp_path / "demo"
    run = cubelift_preview(demo / "synthetic.hdr", "-o", png, "--references", "auto")
    assert run.returncode == 0, run.stderr
    docs = Path(__file__).resolve().parents[2] / "docs" / "preview.png"
    with Image.open(png) as made, Image.open(docs) as shown:
        assert np.array_equal(np.asarray(made), np.asarray(shown)), (
            "docs/preview.png is out of date: python3 -m cubelift_tools.synthetic demo && cubelift "
            "preview demo/synthetic.hdr -o docs/preview.png --references auto")
