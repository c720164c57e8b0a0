"""Prepare reference map from the backpack's tool bar on a project with a generated mesh and two scans:
the mesh dropped on the mesh page is sampled with a typed step once by the fast (Monte Carlo) and once
by the blue-noise procedure; both samplings and the two scans are merged into one levelled cloud, which
is exported as an enriched PLY with its "Color" layer; the two scans alone are merged again and exported
with their one-channel "Intensity" layer converted to RGB. Every file is checked against an independent
computation: the sample counts and spacing against the figures typed, the points on the mesh with its
triangles' normals and colours, the levelled clouds against a numpy levelling of the inputs, and the PLY
files through Open3D (count, normals, colours) and their own headers (the float layers, and the scans'
"Timestamps" of 900 distinct times each as a double layer, value for value)."""

import os
import re
import subprocess

import numpy as np

import lumora_e2e as e2e

# The mesh: a floor, a wall and a ramp, each triangle with its own colour.
TRIANGLES = np.array([
    [[0, 0, 0], [8, 0, 0], [8, 6, 0]],
    [[0, 0, 0], [8, 6, 0], [0, 6, 0]],
    [[0, 6, 0], [6, 6, 0], [0, 6, 3]],
    [[8, 0, 0], [12, 0, 2], [12, 6, 2]],
    [[8, 0, 0], [12, 6, 2], [8, 6, 0]],
], dtype=float)
TRIANGLE_COLOURS = np.array([[200, 40, 40], [40, 200, 40], [40, 40, 200], [220, 180, 30], [30, 190, 210]],
                            dtype=np.uint8)
# Steps typed into the panel: the fast sampling, the blue-noise sampling, the two merges.
MONTE_CARLO_STEP, BLUE_NOISE_STEP, MERGE_STEP, SCANS_STEP = 0.1, 0.25, 0.3, 0.4
# Looking down on everything from above its middle.
EYE = (6.0, 3.0, 40.0)


def triangle_normals():
    n = np.cross(TRIANGLES[:, 1] - TRIANGLES[:, 0], TRIANGLES[:, 2] - TRIANGLES[:, 0])
    return n / np.linalg.norm(n, axis=1)[:, None]


def mesh_area():
    return 0.5 * np.linalg.norm(np.cross(TRIANGLES[:, 1] - TRIANGLES[:, 0], TRIANGLES[:, 2] - TRIANGLES[:, 0]),
                                axis=1).sum()


def scan_times(k, count):
    """The "Timestamps" of scan k (doubles): 900 distinct times a tenth of a second apart around
    1.7e9 s, which a float would round to one or two values."""
    return 1.7e9 + 100.0 * k + 0.1 * (np.arange(count) % 900) + 1e-4 * k


def scans():
    """Two scans as the files store them (single precision): (points, colours, normals, intensities)."""
    rng = np.random.default_rng(50)
    out = []
    for count, low, high, slope in ((3000, (-2.0, -2.0), (10.0, 8.0), 0.0), (2000, (6.0, -1.0), (14.0, 7.0), 0.5)):
        xy = rng.uniform(low, high, size=(count, 2))
        z = slope * np.clip(xy[:, 0] - 8.0, 0.0, None) + rng.normal(0.0, 0.02, count)
        points = np.column_stack([xy, z]).astype(np.float32).astype(float)
        colours = rng.integers(0, 256, size=(count, 3), dtype=np.uint8)
        normals = rng.normal(size=(count, 3))
        normals = (normals / np.linalg.norm(normals, axis=1)[:, None]).astype(np.float32)
        intensities = rng.uniform(5.0, 95.0, count).astype(np.float32)
        out.append((points, colours, normals, intensities))
    return out


def on_triangles(points):
    """Per point and triangle: does the point lie on it (within 1e-4 m, single precision)? A point
    on an edge lies on both triangles that share it."""
    found = np.zeros((len(points), len(TRIANGLES)), dtype=bool)
    for t, (a, b, c) in enumerate(TRIANGLES):
        u, v = b - a, c - a
        n = np.cross(u, v)
        d = points - a
        height = d @ n / np.linalg.norm(n)
        # Barycentric coordinates in the triangle's plane.
        uu, uv, vv = u @ u, u @ v, v @ v
        du, dv = d @ u, d @ v
        det = uu * vv - uv * uv
        s, r = (vv * du - uv * dv) / det, (uu * dv - uv * du) / det
        found[:, t] = (np.abs(height) < 1e-4) & (s >= -1e-5) & (r >= -1e-5) & (s + r <= 1 + 1e-5)
    return found


def level(points, cell):
    """The levelling by closest point to its cell's centre, computed here: for every occupied cell of
    the grid of edge cell (anchored at the origin, the mean of the inputs' origins), the indices of
    the points nearest its centre (one, or several when single precision ties them)."""
    u = points * (1.0 / cell)
    cells = np.floor(u)
    score = np.linalg.norm(u - cells - 0.5, axis=1).astype(np.float32)
    keys, inverse = np.unique(cells, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    best = np.full(len(keys), np.inf, dtype=np.float32)
    np.minimum.at(best, inverse, score)
    winners = np.flatnonzero(score == best[inverse])
    return len(keys), winners, inverse


def read_ply_with_open3d(s, path):
    """(points, normals, colours 0..255) of a PLY as Open3D reads it."""
    script = ("import numpy as np, open3d as o3d, sys\n"
              "p = o3d.io.read_point_cloud(sys.argv[1])\n"
              "np.save(sys.argv[1] + '.o3d.npy', np.hstack([np.asarray(p.points), np.asarray(p.normals),"
              " np.asarray(p.colors)]) if p.has_normals() and p.has_colors() else np.zeros((0, 9)))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script, path], env=s.env, capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        raise e2e.E2EFailure("Open3D did not read the PLY file: " + r.stderr[-2000:])
    data = np.load(path + ".o3d.npy")
    if len(data) == 0:
        raise e2e.E2EFailure(f"Open3D finds no normals or no colours in {path}")
    return data[:, :3], data[:, 3:6], np.round(data[:, 6:] * 255.0).astype(int)


def ply_header(path):
    """The vertex count and the (type, name) of each vertex property, from the file's own header."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n")
    count, properties, in_vertex = None, [], False
    for line in data[:end].decode("ascii").splitlines():
        words = line.split()
        if words[:2] == ["element", "vertex"]:
            count, in_vertex = int(words[2]), True
        elif words[:1] == ["element"]:
            in_vertex = False
        elif words[:1] == ["property"] and in_vertex:
            properties.append((words[1], words[2]))
    return count, properties


def field_text(s, label):
    return s.text_of(s.field_beside(label))


def trajectory_points(s):
    """The count the panel shows beside "Trajectory points:"."""
    label = s.shown("label", "Trajectory points:")
    if label is None:
        return None
    lx, ly, lw, lh = s.widget_rect(label)
    beside = [w for w in s.find_widgets("label", None) if s.widget_rect(w)[2] > 0 and w is not label
              and abs(s.widget_rect(w)[1] + s.widget_rect(w)[3] / 2 - ly - lh / 2) < lh / 2
              and s.widget_rect(w)[0] >= lx + lw]
    return min(beside, key=lambda w: s.widget_rect(w)[0]).get_name() if beside else None


def read_layer(s, path, name, channels):
    """A layer of a saved cloud as the fixture dumps it: n x channels doubles."""
    prefix = os.path.join(s.work, "layer-" + os.path.basename(path))
    r = subprocess.run([e2e.FIXTURE, "dump", path, prefix], env=s.env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise e2e.E2EFailure(f"reading {path} back failed: " + r.stderr + r.stdout)
    return np.fromfile(f"{prefix}.{name}.f64", dtype="<f8").reshape(-1, channels)


def ply_vertices(path):
    """The vertex records of a binary little-endian PLY by their header, as a numpy record array."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    count, properties = ply_header(path)
    if b"format binary_little_endian 1.0" not in data[:end]:
        raise e2e.E2EFailure(f"{path} is not a binary little-endian PLY")
    types = {"uchar": "u1", "float": "<f4", "double": "<f8", "int": "<i4", "uint": "<u4"}
    return np.frombuffer(data, dtype=np.dtype([(n, types[t]) for t, n in properties]), count=count, offset=end)


def trajectory_points_in_file(path):
    """The x, y, z of the "trajectory_point" element that follows the vertices of a binary
    little-endian PLY (an empty array when the header has none)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    count, properties = ply_header(path)
    sizes = {"uchar": 1, "float": 4, "double": 8, "int": 4, "uint": 4}
    vertex_bytes = count * sum(sizes[t] for t, _ in properties)
    walked, fields, current = 0, [], None
    for line in data[:end].decode("ascii").splitlines():
        words = line.split()
        if words[:1] == ["element"]:
            current = words[1]
            if current == "trajectory_point":
                walked = int(words[2])
        elif words[:1] == ["property"] and current == "trajectory_point":
            fields.append((words[2], {"float": "<f4", "double": "<f8"}[words[1]]))
    if not walked:
        return np.zeros((0, 3))
    if [n for n, _ in fields] != ["x", "y", "z"]:
        raise e2e.E2EFailure(f"{path}: the trajectory points have the properties {fields}")
    records = np.frombuffer(data, dtype=np.dtype(fields), count=walked, offset=end + vertex_bytes)
    if end + vertex_bytes + records.nbytes != len(data):
        raise e2e.E2EFailure(f"{path}: {len(data) - end - vertex_bytes - records.nbytes} bytes after the records")
    return np.column_stack([records[k].astype(float) for k in "xyz"])


def by_position(points):
    return np.lexsort(points.T[::-1])


def check_export(s, path, expected_points, expected_normals, expected_colours, expected_floats, expected_walked,
                 label, expected_doubles=None):
    """The PLY read by Open3D holds exactly the expected points (in any order) with their normals and
    colours; its header lists the expected float and double layers after x, y, z, the normals and the
    colours, and their values follow the points; the trajectory points annotated on the map follow the
    vertices, in the order they were annotated."""
    expected_doubles = expected_doubles or {}
    walked = trajectory_points_in_file(path)
    if walked.shape != expected_walked.shape or np.abs(walked - expected_walked).max(initial=0.0) > 1e-9:
        raise e2e.E2EFailure(f"{label}: the file's trajectory points are {walked.tolist()}, expected "
                             f"{expected_walked.tolist()}")
    count, properties = ply_header(path)
    names = [n for _, n in properties]
    want = ["x", "y", "z", "nx", "ny", "nz", "red", "green", "blue"]
    # The layers follow in the merged cloud's order.
    layers = {**expected_floats, **expected_doubles}
    if names[:9] != want or sorted(names[9:]) != sorted(layers) or count != len(expected_points):
        want += sorted(layers)
        raise e2e.E2EFailure(f"{label}: the header lists {count} vertices with {properties}; expected "
                             f"{len(expected_points)} with {want}")
    if [t for t, n in properties if n in expected_floats] != ["float"] * len(expected_floats):
        raise e2e.E2EFailure(f"{label}: the layers {expected_floats} are not float properties: {properties}")
    if [t for t, n in properties if n in expected_doubles] != ["double"] * len(expected_doubles):
        raise e2e.E2EFailure(f"{label}: the layers {list(expected_doubles)} are not double properties: {properties}")
    points, normals, colours = read_ply_with_open3d(s, path)
    if len(points) != len(expected_points):
        raise e2e.E2EFailure(f"{label}: Open3D reads {len(points)} points, {len(expected_points)} expected")
    got, want_order = by_position(points), by_position(expected_points)
    if np.abs(points[got] - expected_points[want_order]).max() > 1e-6:
        raise e2e.E2EFailure(f"{label}: the points are not the levelled ones")
    if np.abs(normals[got] - expected_normals[want_order]).max() > 1e-6:
        raise e2e.E2EFailure(f"{label}: the normals are not the points' own")
    if not np.array_equal(colours[got], expected_colours[want_order].astype(int)):
        raise e2e.E2EFailure(f"{label}: the colours are not the points' own")
    if layers:
        vertices = ply_vertices(path)
        for name, values in layers.items():
            if not np.array_equal(vertices[name][by_position(np.column_stack([vertices[k] for k in "xyz"]))],
                                  values[want_order]):
                raise e2e.E2EFailure(f"{label}: the values of the layer {name} are not the points' own")
    print(f"{label}: {count} points with normals and colours, float layers {list(expected_floats)}, "
          f"double layers {list(expected_doubles)}, {len(walked)} trajectory points")


def case():
    with e2e.Session("reference_map") as s:
        folder = os.path.join(s.work, "site")
        project = os.path.join(folder, "site.lum")
        inputs = os.path.join(s.work, "inputs")
        os.makedirs(inputs)
        vertices = TRIANGLES.reshape(-1, 3)
        np.ascontiguousarray(vertices, dtype="<f8").tofile(os.path.join(inputs, "mesh.f64"))
        np.repeat(TRIANGLE_COLOURS, 3, axis=0).tofile(os.path.join(inputs, "mesh.u8"))
        args = [e2e.FIXTURE, "project", project]
        layers, scan_data = [], scans()
        for k, (points, colours, normals, intensities) in enumerate(scan_data):
            name = f"scan{k + 1}"
            src = os.path.join(inputs, name)
            points.astype("<f8").tofile(src + ".f64")
            colours.tofile(src + ".u8")
            normals.astype("<f4").tofile(src + ".normals.f32")
            intensities.astype("<f4").tofile(src + ".intensity.f32")
            scan_times(k, len(points)).astype("<f8").tofile(src + ".times.f64")
            cloud = os.path.join(folder, "PointClouds", name + ".rup")
            args += ([cloud, src + ".f64", src + ".u8"] if k == 0 else ["--cloud", cloud, src + ".f64", src + ".u8"])
            layers += ["--layer", cloud, "Inclination", "3f", src + ".normals.f32",
                       "--layer", cloud, "Intensity", "1f", src + ".intensity.f32",
                       "--layer", cloud, "Timestamps", "1d", src + ".times.f64"]
        args += layers + ["--colour-name", "Color", "--mesh", os.path.join(folder, "Meshes", "terrain.rtm"),
                          os.path.join(inputs, "mesh.f64"), os.path.join(inputs, "mesh.u8"),
                          "--camera", *map(repr, [*EYE, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0, 1.0, 500.0, 45.0])]
        r = subprocess.run(args, env=s.env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise e2e.E2EFailure("writing the project failed: " + r.stderr + r.stdout)

        s.start_program([project])
        s.wait_main_window()
        s.xdotool("windowmove", "--sync", s.window_id, 0, 0)
        s.xdotool("windowsize", "--sync", s.window_id, e2e.SCREEN_W, e2e.SCREEN_H - 60)
        s.tool_bar_command(re.compile(r"Prepare\s+reference map$"))
        s.wait_widget("push button", "Export Map to Ambrel Desktop", timeout=20)
        float_recipe_window(s)
        s.screenshot("panel")

        # The mesh page takes the mesh selected in the project tree.
        s.click_widget(None, "Create reference map from a mesh")
        s.select_in_tree(["terrain"])
        s.press("Use selection")
        e2e.poll(lambda: field_text(s, "Input mesh:") == "terrain", 15, what="the mesh in the panel")
        area = mesh_area()

        sampled = []
        for method, step in (("Use a fast sampling procedure", MONTE_CARLO_STEP),
                             ("Enforce better samples spacing properties", BLUE_NOISE_STEP)):
            if sampled:
                s.click_widget(None, "Create reference map from a mesh")
            s.click_widget("radio button", method)
            s.type_into("Sampling step:", f"{step:g}")
            s.screenshot("sampling-" + method.split()[1])
            since = len(s.program_log())
            s.press("Convert and continue")
            saved = s.wait_log(r'Cloud correctly saved to "([^"]+)"', timeout=120, since=since).group(1)
            e2e.poll(lambda: field_text(s, "Input cloud:") == os.path.splitext(os.path.basename(saved))[0], 20,
                     what="the sampled cloud as the panel's input cloud")
            points, _, colours = s.read_cloud(saved)
            normals = read_layer(s, saved, "Inclination", 3)
            containing = on_triangles(points)
            if not containing.any(axis=1).all():
                raise e2e.E2EFailure(f"{(~containing.any(axis=1)).sum()} samples lie on no triangle of the mesh")
            # The triangle of each sample is the one whose colour it carries, among those it lies on.
            coloured = containing & (colours[:, None, :] == TRIANGLE_COLOURS[None, :, :]).all(axis=2)
            if not coloured.any(axis=1).all():
                raise e2e.E2EFailure("the samples do not carry their triangles' colours")
            triangle = coloured.argmax(axis=1)
            if np.abs(normals - triangle_normals()[triangle]).max() > 1e-5:
                raise e2e.E2EFailure("the samples do not carry their triangles' normals")
            per_triangle = np.bincount(triangle, minlength=len(TRIANGLES))
            if step == MONTE_CARLO_STEP:
                # Area over the step squared, the fraction dropped.
                if len(points) != int(np.floor(area / (step * step))):
                    raise e2e.E2EFailure(f"the fast sampling drew {len(points)} samples for {area:.4f} m² at "
                                         f"{step} m: {int(area / step ** 2)} expected")
            else:
                # No two samples closer than the step, and (from candidates four per step squared)
                # every part of the mesh within 2.5 steps of a sample; their count within what those
                # two figures allow.
                from scipy.spatial import cKDTree
                tree = cKDTree(points)
                closest = tree.query(points, k=2)[0][:, 1]
                if closest.min() < step * (1 - 1e-5):
                    raise e2e.E2EFailure(f"two blue-noise samples are {closest.min():.4f} m apart, "
                                         f"less than the step {step} m")
                probes = surface_probes(0.2)
                far = tree.query(probes)[0]
                if far.max() > 2.5 * step:
                    raise e2e.E2EFailure(f"a part of the mesh is {far.max():.3f} m from every blue-noise sample")
                most = (area + 4 * step * edges_length()) / (np.pi * step * step / 4)
                least = area / (np.pi * (2.5 * step) ** 2)
                if not least <= len(points) <= most:
                    raise e2e.E2EFailure(f"{len(points)} blue-noise samples, outside {least:.0f}..{most:.0f}")
            print(f"{method}: {len(points)} samples at {step} m, per triangle {per_triangle.tolist()}")
            sampled.append((saved, points, colours, normals))
        s.screenshot("sampled")

        # Both samplings and both scans, merged and levelled.
        merged1 = merge(s, [os.path.splitext(os.path.basename(p[0]))[0] for p in sampled] + ["scan1", "scan2"],
                        MERGE_STEP, os.path.join(folder, "PointClouds", "merged.rup"))
        everything = [(p, c, n) for _, p, c, n in sampled] + [(p, c, n) for p, c, n, _ in scan_data]
        points = np.vstack([e[0] for e in everything])
        colours = np.vstack([e[1] for e in everything])
        normals = np.vstack([e[2] for e in everything]).astype(float)
        cells, winners, _ = level(points, MERGE_STEP)
        check_levelled(s, merged1, points, cells, winners, MERGE_STEP, "the merge of all four")
        ply1 = os.path.join(s.work, "reference-all.ply")
        export(s, "Color", None, ply1)
        kept = kept_points(s, merged1, points)
        # Each merged cloud's origin is a trajectory point: the fixture and the sampler leave them all at
        # the global origin.
        check_export(s, ply1, points[kept], normals[kept], colours[kept], {}, np.zeros((4, 3)), "the map of all four")

        # The scans alone: their intensities stay, and are exported as grey levels too.
        merged2 = merge(s, ["scan1", "scan2"], SCANS_STEP, os.path.join(folder, "PointClouds", "scans.rup"))
        points = np.vstack([p for p, _, _, _ in scan_data])
        normals = np.vstack([n for _, _, n, _ in scan_data]).astype(float)
        intensities = np.concatenate([i for _, _, _, i in scan_data])
        times = np.concatenate([scan_times(k, len(p)) for k, (p, _, _, _) in enumerate(scan_data)])
        cells, winners, _ = level(points, SCANS_STEP)
        check_levelled(s, merged2, points, cells, winners, SCANS_STEP, "the merge of the scans")
        ply2 = os.path.join(s.work, "reference-scans.ply")
        export(s, "Intensity", "Do you want to convert the color layer to the RGB format?", ply2)
        kept = kept_points(s, merged2, points)
        values = intensities[kept].astype(float)
        grey = np.floor(np.clip((values - values.min()) / (values.max() - values.min()), 0, 1) * 255.0 + 0.5)
        check_export(s, ply2, points[kept], normals[kept], np.repeat(grey[:, None], 3, axis=1),
                     {"Intensity": intensities[kept]}, np.zeros((2, 3)), "the map of the scans",
                     {"Timestamps": times[kept]})
        distinct = len(np.unique(ply_vertices(ply2)["Timestamps"]))
        if distinct != len(np.unique(times[kept])):
            raise e2e.E2EFailure(f"the map's times take {distinct} values, {len(np.unique(times[kept]))} expected")
        print(f"the map's times take {distinct} distinct values")
        s.screenshot("exported")


def float_recipe_window(s):
    """The recipe window on its own (its dock's Float button), as tall as the screen at its right."""
    rx, ry, rw, rh = s.widget_rect(s.wait_widget("frame", "Recipes"))
    x, y, w, h = s.widget_rect(next(b for b in s.find_widgets("push button", "Float")
                                    if rx <= s.widget_rect(b)[0] <= rx + rw and ry <= s.widget_rect(b)[1] <= ry + rh))
    s.click(x + w / 2, y + h / 2)
    dock = e2e.poll(lambda: s._run(["xdotool", "search", "--onlyvisible", "--name", "^Recipes$"],
                                   check=False).split(), 15, what="the floating recipe window")[-1]
    s.xdotool("windowsize", "--sync", dock, 420, e2e.SCREEN_H - 40)
    s.xdotool("windowmove", "--sync", dock, e2e.SCREEN_W - 440, 0)
    e2e.poll(lambda: s.widget_rect(s.wait_widget("frame", "Recipes"))[3] > e2e.SCREEN_H - 200, 15,
             what="the recipe window to grow")


def surface_probes(spacing):
    """Points of every triangle on a fine lattice of its barycentric coordinates."""
    probes = []
    for a, b, c in TRIANGLES:
        steps = int(np.ceil(max(np.linalg.norm(b - a), np.linalg.norm(c - a)) / spacing))
        for i in range(steps + 1):
            for j in range(steps + 1 - i):
                probes.append(a + (b - a) * i / steps + (c - a) * j / steps)
    return np.array(probes)


def edges_length():
    return sum(np.linalg.norm(t[(k + 1) % 3] - t[k]) for t in TRIANGLES for k in range(3))


def merge(s, names, step, output):
    """The scans page: the clouds taken one by one from the project tree, the step typed, merged into
    output; returns output once the panel has it as its input cloud."""
    s.click_widget(None, "Create reference map from multiple scans")
    # The list keeps the scans of an earlier merge: those not wanted now leave it.
    label = s.wait_widget("label", "Input scans:")
    scan_list = next(w for w in s.find_widgets("list", None) if s.widget_rect(w)[2] > 0
                     and abs(s.widget_rect(w)[1] - s.widget_rect(label)[1]) < 20)
    for entry in [w.get_name() for w in s.find_widgets("list item", None, root=scan_list)]:
        if entry in names:
            continue
        s.click_list_item(entry)
        s.press("Remove selected scan")
        e2e.poll(lambda: s.shown("list item", entry) is None, 10, what=f"{entry!r} to leave the list")
    for name in names:
        s.select_in_tree([name])
        s.press("Use selection")
        e2e.poll(lambda: s.shown("list item", name), 15, what=f"{name!r} among the scans to merge")
    s.type_into("Sampling step: ", f"{step:g}")
    s.screenshot("merge-" + os.path.splitext(os.path.basename(output))[0])
    s.press("Merge scans and continue")
    s.choose_file("Save merged cloud", output)
    e2e.poll(lambda: field_text(s, "Input cloud:") == os.path.splitext(os.path.basename(output))[0], 120,
             what="the merged cloud as the panel's input cloud")
    count = e2e.poll(lambda: trajectory_points(s), 10, what="the count of trajectory points")
    if count != str(len(names)):
        raise e2e.E2EFailure(f"after merging {len(names)} clouds the panel counts {count} trajectory points")
    return output


def check_levelled(s, path, points, cells, winners, step, label):
    """The levelled cloud holds one point of each occupied cell, the one nearest its centre."""
    got, _, _ = s.read_cloud(path)
    if len(got) != cells:
        raise e2e.E2EFailure(f"{label}: {len(got)} points for {cells} occupied cells of {step} m")
    keys = np.floor(got * (1.0 / step))
    if len(np.unique(keys, axis=0)) != len(got):
        raise e2e.E2EFailure(f"{label}: two points share a cell of {step} m")
    candidates = {tuple(p) for p in points[winners]}
    stray = [p for p in got if tuple(p) not in candidates]
    if stray:
        raise e2e.E2EFailure(f"{label}: {len(stray)} points are not the nearest to their cell's centre, "
                             f"e.g. {np.round(stray[0], 4).tolist()}")
    print(f"{label}: {len(got)} points, one per occupied cell of {step} m")


def kept_points(s, path, points):
    """The indices into points of the levelled cloud's points."""
    got, _, _ = s.read_cloud(path)
    index = {tuple(p): i for i, p in enumerate(points)}
    return np.array([index[tuple(p)] for p in got])


def export(s, layer, question, path):
    """Export Map to Ambrel Desktop with that colour layer (a question about it answered Yes) into
    path."""
    s.press("Export Map to Ambrel Desktop")
    s.wait_widget("combo box", None, timeout=20)
    # The list has the keyboard's focus: typing a name chooses it (the accessibility bridge keeps
    # the first name it saw; the question that follows and the file written show the choice).
    s.type_text(layer)
    s.screenshot("layer-" + layer)
    s.press("OK")
    if question:
        s.answer(question, re.compile(r"&?Yes$"))
    since = len(s.program_log())
    s.choose_file("Prepare reference map", path)
    s.wait_log(r"The reference map was exported to", timeout=120, since=since)
    if not os.path.exists(path):
        raise e2e.E2EFailure(f"the export reports success but {path} is missing")


if __name__ == "__main__":
    e2e.run(case)
