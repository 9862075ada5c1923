"""Captures in object storage: loaded from an S3 bucket by byte ranges, and converted by a Dask
cluster whose workers share no disk with this process.

    python3 -m pip install ".[cloud,xarray]" "moto[server]"
    python3 examples/object_storage.py

A local S3-compatible server (moto's, on 127.0.0.1) stands in for the bucket; with a real one,
give its URL and your storage options (or none, to use the usual AWS credentials).
"""
from __future__ import annotations

import logging
import os
import tempfile
from pathlib import Path

import fsspec  # type: ignore[import-untyped]  # ships no type information
import numpy as np
import xarray as xr
from distributed import Client, LocalCluster
from moto.server import ThreadedMotoServer

import cubelift_tools
from cubelift_tools.synthetic import write_synthetic_capture


def upload_scene(options: dict[str, str]) -> np.ndarray:
    """Writes a synthetic capture, uploads it to s3://captures/scene/, and returns its cube."""
    s3 = fsspec.filesystem("s3", **options)
    s3.mkdir("captures")
    with tempfile.TemporaryDirectory() as name:
        scene = write_synthetic_capture(Path(name), width=64, lines=96, bands=40)
        for file in os.listdir(name):
            s3.put_file(os.path.join(name, file), f"captures/scene/{file}")
        return cubelift_tools.load(scene.header, dark=scene.dark, white=scene.white)


def main() -> None:
    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # the server's line per request
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        options = {"key": "testing", "secret": "testing", "endpoint_url": f"http://{host}:{port}"}
        expected = upload_scene(options)
        bucket = "s3://captures/scene"
        dark, white = f"{bucket}/DARKREF_synthetic.hdr", f"{bucket}/WHITEREF_synthetic.hdr"

        # A whole load, and three bands: only their byte ranges are fetched.
        cube = cubelift_tools.load(f"{bucket}/synthetic.hdr", dark=dark, white=white,
                                   storage_options=options)
        assert np.array_equal(cube, expected, equal_nan=True)
        three = cubelift_tools.load(f"{bucket}/synthetic.hdr", bands=[5, 20, 35], dark=dark,
                                    white=white, storage_options=options)
        print(f"from the bucket: {cube.shape}; three bands: {three.shape}")

        # Worker processes read their own chunks from the bucket.
        cluster = LocalCluster(n_workers=2, processes=True,  # type: ignore[no-untyped-call]
                               threads_per_worker=1, dashboard_address="127.0.0.1:0")
        with cluster, Client(cluster):  # type: ignore[no-untyped-call]
            ds = xr.open_dataset(f"{bucket}/synthetic.hdr", engine="cubelift", dark=dark,
                                 white=white, storage_options=options, chunks={"y": 16})
            mean = ds.cube.mean(dim=("y", "x")).compute()
            assert np.array_equal(ds.cube.values, expected, equal_nan=True)
        print(f"on the cluster: mean spectrum of {mean.sizes['band']} bands")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
