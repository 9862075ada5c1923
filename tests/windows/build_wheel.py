"""Assembles cubelift's win_amd64 wheel from a cross-built extension.

    python tests/windows/build_wheel.py PYD PYTHON_TAG OUT_DIR   (PYTHON_TAG such as cp313)

scikit-build-core builds the wheel on the machine it runs for, so for a Windows wheel built
on Linux this lays out what its wheel holds (CMake's install rules and `wheel.packages` in
pyproject.toml): the companion package, the stubs beside the module and as `cubelift-stubs`,
and the extension under CPython's Windows name for it. The metadata is scikit-build-core's
own, made from pyproject.toml without building; the tag and RECORD are written here.
Prints the wheel's path.
"""

import base64
import contextlib
import hashlib
import io
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def package_files():
    """(name in the wheel, file) for everything but the extension and the metadata."""
    stubs = ROOT / "src" / "cubelift.pyi"
    yield "cubelift.pyi", stubs
    yield "cubelift-stubs/__init__.pyi", stubs
    package = ROOT / "src" / "cubelift_tools"
    for path in sorted(package.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            yield f"cubelift_tools/{path.relative_to(package).as_posix()}", path


def dist_info(python_tag):
    """The .dist-info folder's name and files: scikit-build-core's metadata with this tag."""
    from scikit_build_core import build

    with tempfile.TemporaryDirectory() as folder:
        with contextlib.redirect_stdout(io.StringIO()):  # it announces itself on stdout
            name = build.prepare_metadata_for_build_wheel(folder)
        files = {p.relative_to(folder).as_posix(): p.read_bytes()
                 for p in sorted(Path(folder, name).rglob("*")) if p.is_file()}
    generator = next(line for line in files[f"{name}/WHEEL"].decode().splitlines()
                     if line.startswith("Generator:"))
    files[f"{name}/WHEEL"] = (f"Wheel-Version: 1.0\n{generator}\nRoot-Is-Purelib: false\n"
                              f"Tag: {python_tag}-{python_tag}-win_amd64\n").encode()
    return name, files


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def add(wheel, name, data):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = 0o644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, data)


def main(pyd, python_tag, out_dir):
    info_name, metadata = dist_info(python_tag)
    contents = [(name, path.read_bytes()) for name, path in package_files()]
    # CPython on Windows looks for NAME.cpXY-win_amd64.pyd before NAME.pyd.
    contents.append((f"cubelift.{python_tag}-win_amd64.pyd", Path(pyd).read_bytes()))
    contents += sorted(metadata.items())  # the metadata comes last, as the wheel format advises
    distribution = info_name.removesuffix(".dist-info")
    wheel_path = Path(out_dir) / f"{distribution}-{python_tag}-{python_tag}-win_amd64.whl"
    wheel_path.parent.mkdir(parents=True, exist_ok=True)
    record_name = f"{info_name}/RECORD"
    with zipfile.ZipFile(wheel_path, "w") as wheel:
        for name, data in contents:
            add(wheel, name, data)
        record = "".join(record_line(name, data) for name, data in contents) + f"{record_name},,\n"
        add(wheel, record_name, record.encode())
    print(wheel_path)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
