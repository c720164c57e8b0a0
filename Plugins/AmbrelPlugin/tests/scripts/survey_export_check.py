#!/usr/bin/env python3
"""Checks the text files of a survey export with Python's csv module, GDAL's ogrinfo and pyproj.

Usage:
  survey_export_check.py csv FILE HEADER EXPECTED TIMEBASE
      FILE is a camera list or trajectory CSV. HEADER is its expected header line. EXPECTED holds one
      line per expected row, "name time x y z" (time in Unix seconds; name "-" when the file has no
      name column). The file must have exactly these rows, in this order, times ascending; the time
      column must equal the expected time in TIMEBASE ("unix", or "gps" for GPS seconds with the 18
      leap seconds of today) within 1e-6 s (1e-4 s for GPS seconds, which are converted through the
      Julian date) and the position within 1e-6 m.
  survey_export_check.py geojson FILE ZONE EXPECTED
      FILE is a GeoJSON trajectory; ZONE the UTM zone (north) of the project frame. EXPECTED holds one
      line "x y z" per written position in the project frame. ogrinfo must read the file as one
      LineString feature; the document must have no "crs" member, and every position must be the
      pyproj conversion, and gdaltransform's, of the expected one to WGS 84 longitude and latitude
      within 1e-7 degrees, the height unchanged.
  survey_export_check.py sharpest FRAMES EXPORTED
      FRAMES holds one line "group time image" per stream frame, the frames of one sampling step
      sharing a group number; EXPORTED one exported frame time per line, in order. Scored with
      OpenCV's Laplacian (grey image, 3 x 3 aperture, sum of squares), the exported frame of each
      group must be its sharpest (the earliest among equals).
Prints "ok" and exits 0 when all holds, else prints what failed and exits 1.
"""
import csv
import json
import subprocess
import sys

GPS_EPOCH_UNIX = 315964800.0
LEAP_SECONDS = 18.0  # GPS minus UTC since 2017


def fail(text):
    print(text)
    sys.exit(1)


def check_csv(path, header, expected_path, timebase):
    expected = [line.split() for line in open(expected_path) if line.strip()]
    with open(path, newline="", encoding="utf-8") as f:
        first = f.readline().rstrip("\n")
        if first != header:
            fail(f"header {first!r}, expected {header!r}")
        columns = [c.strip() for c in first.lstrip("# ").split(",")]
        rows = list(csv.reader(f))
    if len(rows) != len(expected):
        fail(f"{len(rows)} rows, expected {len(expected)}")
    gps = timebase == "gps"
    time_index = columns.index("Timestamp") if "Timestamp" in columns else columns.index("Timestamp_GPS")
    x_index = columns.index("X")
    name_index = columns.index("Filename") if "Filename" in columns else None
    previous = None
    for row, want in zip(rows, expected):
        if len(row) != len(columns):
            fail(f"row {row} has {len(row)} columns, the header {len(columns)}")
        name, unix, x, y, z = want[0], float(want[1]), float(want[2]), float(want[3]), float(want[4])
        time = float(row[time_index])
        want_time = unix - GPS_EPOCH_UNIX + LEAP_SECONDS if gps else unix
        # GPS seconds go through the Julian date, whose double keeps about 40 microseconds today.
        if abs(time - want_time) > (1e-4 if gps else 1e-6):
            fail(f"time {time}, expected {want_time}")
        if previous is not None and time <= previous:
            fail(f"times not ascending: {previous} then {time}")
        previous = time
        position = [float(row[x_index + i]) for i in range(3)]
        if max(abs(a - b) for a, b in zip(position, (x, y, z))) > 1e-6:
            fail(f"position {position}, expected {(x, y, z)}")
        if name_index is not None and row[name_index] != name:
            fail(f"name {row[name_index]!r}, expected {name!r}")


def check_geojson(path, zone, expected_path):
    from pyproj import Transformer

    info = subprocess.run(["ogrinfo", "-ro", "-al", "-so", path], capture_output=True, text=True)
    if info.returncode != 0:
        fail("ogrinfo cannot read the file: " + info.stderr)
    if "Feature Count: 1" not in info.stdout or "Line String" not in info.stdout:
        fail("ogrinfo does not see one line string:\n" + info.stdout)
    document = json.load(open(path))
    if "crs" in document:
        fail("the document has a crs member")
    if document.get("type") != "FeatureCollection":
        fail("not a feature collection")
    coordinates = document["features"][0]["geometry"]["coordinates"]
    expected = [[float(v) for v in line.split()] for line in open(expected_path) if line.strip()]
    if len(coordinates) != len(expected):
        fail(f"{len(coordinates)} positions, expected {len(expected)}")
    to_wgs84 = Transformer.from_crs(f"EPSG:{32600 + zone}", "EPSG:4326", always_xy=True)
    for got, (x, y, z) in zip(coordinates, expected):
        lon, lat = to_wgs84.transform(x, y)
        if abs(got[0] - lon) > 1e-7 or abs(got[1] - lat) > 1e-7 or abs(got[2] - z) > 1e-6:
            fail(f"position {got}, expected {(lon, lat, z)}")
    # GDAL's own conversion agrees (longitude first, the height passed through).
    gdal = subprocess.run(["gdaltransform", "-s_srs", f"EPSG:{32600 + zone}", "-t_srs", "EPSG:4326"],
                          input="".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in expected), capture_output=True,
                          text=True)
    if gdal.returncode != 0:
        fail("gdaltransform failed: " + gdal.stderr)
    for got, line in zip(coordinates, gdal.stdout.split("\n")):
        lon, lat, z = map(float, line.split())
        if abs(got[0] - lon) > 1e-7 or abs(got[1] - lat) > 1e-7 or abs(got[2] - z) > 1e-6:
            fail(f"position {got}, gdaltransform gives {(lon, lat, z)}")


def check_sharpest(frames_path, exported_path):
    import cv2
    import numpy as np
    best = {}
    for line in open(frames_path):
        if not line.strip():
            continue
        group, time, image = line.split(maxsplit=2)
        grey = cv2.cvtColor(cv2.imread(image.strip()), cv2.COLOR_BGR2GRAY)
        score = float(np.square(cv2.Laplacian(grey, cv2.CV_64F, ksize=1)).sum())
        print(f"group {group} frame at {time}: {score:.1f}")
        if group not in best or score > best[group][0]:
            best[group] = (score, float(time))
    expected = [best[g][1] for g in sorted(best, key=int)]
    exported = [float(line) for line in open(exported_path) if line.strip()]
    if len(exported) != len(expected) or any(abs(a - b) > 1e-6 for a, b in zip(exported, expected)):
        fail(f"exported frames {exported}, OpenCV's sharpest of each step {expected}")


def main():
    mode = sys.argv[1]
    if mode == "csv":
        check_csv(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "geojson":
        check_geojson(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == "sharpest":
        check_sharpest(sys.argv[2], sys.argv[3])
    else:
        fail("unknown mode " + mode)
    print("ok")


if __name__ == "__main__":
    main()
