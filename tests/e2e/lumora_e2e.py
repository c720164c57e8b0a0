"""Runs the built LumViewer on an X display of its own and drives it the way a user does.

A Session owns one Xvfb server, a window manager, a session D-Bus (for the accessibility bridge
through which widgets are located), a temporary HOME with the program's settings, and the program.
Everything it starts carries a marker in its environment; on exit every process with the marker is
ended, whatever happened. The session folder keeps screenshots and logs; it is removed after a
passing case and kept (its path printed) after a failing one.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

import numpy as np

SCREEN_W, SCREEN_H = 1600, 1000
PROGRAM = os.environ.get("LUMORA_E2E_PROGRAM", "")
PLUGINS = os.environ.get("LUMORA_E2E_PLUGINS", "")
FIXTURE = os.environ.get("LUMORA_E2E_FIXTURE", "")


class E2EFailure(AssertionError):
    pass


class NoAnswer(E2EFailure):
    """The program did not answer on the accessibility bus for a while (its GUI thread busy)."""


def poll(condition, timeout, interval=0.1, what="condition"):
    """Calls condition until it returns something true and returns that; fails after timeout seconds.
    Inside a wait, a lookup that finds nothing yet is "not yet", however it shows: a widget looked up
    as None and then used, an object gone from the accessibility bus, a program too busy to answer.
    Only the deadline fails, naming what the last call gave. A failure of the case itself (the
    program ended, a wrong box shown) ends the wait at once."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = condition()
            if value:
                return value
            last = repr(value)[:200]
        except NoAnswer as e:
            last = f"no answer ({e})"
        except AssertionError:
            raise
        except Exception as e:
            last = f"{type(e).__name__}: {e}"[:400]
        if time.monotonic() > end:
            raise E2EFailure(f"timed out after {timeout} s waiting for {what}; the last look gave {last}")
        time.sleep(interval)


def _processes_with_marker(marker):
    found = []
    needle = ("LUMORA_E2E_RUN=" + marker).encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read() + b"\0":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def session_processes_left(marker):
    """Process ids of a session (its marker) that still run."""
    return _processes_with_marker(marker)


class Session:
    def __init__(self, name, screen=(SCREEN_W, SCREEN_H)):
        if not (PROGRAM and PLUGINS and FIXTURE):
            raise E2EFailure("LUMORA_E2E_PROGRAM, LUMORA_E2E_PLUGINS and LUMORA_E2E_FIXTURE must be set (ctest does)")
        self.name = name
        self.screen = screen  # (width, height) of the X server's screen
        self.folder = tempfile.mkdtemp(prefix=f"lumora-e2e-{name}-")
        self.home = os.path.join(self.folder, "home")
        self.work = os.path.join(self.folder, "work")
        os.makedirs(self.work)
        self.marker = self.folder
        self.env = None
        self.display = None
        self.program = None
        self._shots = 0
        self._children = []
        self._files = []

    # ---- set-up and clean-up ----

    def __enter__(self):
        _become_subreaper()
        try:
            self._start_environment()
        except BaseException:
            self._stop_everything()
            print(f"e2e: session folder kept: {self.folder}", file=sys.stderr)
            raise
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is not None:
                try:
                    self.screenshot("failure")
                except Exception:
                    pass
                print(f"e2e: {self.name} failed; screenshots and logs kept in {self.folder}", file=sys.stderr)
                log = self.program_log()
                if log:
                    print("e2e: last lines of the program's log:\n" + "\n".join(log.splitlines()[-40:]),
                          file=sys.stderr)
        finally:
            self._stop_everything()
        if kind is None and not os.environ.get("LUMORA_E2E_KEEP"):
            shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def _spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, start_new_session=True, cwd=self.work, **kw)
        self._children.append(p)
        return p

    def _start_environment(self):
        config = os.path.join(self.home, ".config")
        os.makedirs(os.path.join(config, "Quorvex"))
        with open(os.path.join(config, "Quorvex", "Lumora Viewer.conf"), "w") as f:
            # Only the loopback host: the silent update check must not leave this machine.
            f.write("[General]\nlanguage=en\n\n[Services]\nUpdateHost=http://127.0.0.1:9\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DISPLAY", "XAUTHORITY", "DBUS_", "AT_SPI", "QT_", "XDG_", "WAYLAND"))}
        env.update({
            "LUMORA_E2E_RUN": self.marker,
            "HOME": self.home,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.folder, "runtime"),
            "LC_ALL": "C.UTF-8",
            "LANG": "C.UTF-8",
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env

        # The X server picks a free display and writes its number once it accepts connections. On a
        # busy machine where many servers start at once it can stall on a display another one takes:
        # it is given a generous deadline and, failing that, started once more.
        xvfb = ["Xvfb", "-displayfd", "{fd}", "-screen", "0", f"{self.screen[0]}x{self.screen[1]}x24", "-nolisten",
                "tcp", "-noreset", "+extension", "GLX"]
        try:
            number = self._spawn_and_read_line(xvfb, "xvfb.txt", timeout=60)
        except E2EFailure as first:
            print(f"e2e: starting the X server again: {first}", file=sys.stderr)
            stalled = self._children.pop()
            stalled.kill()
            stalled.wait()
            number = self._spawn_and_read_line(xvfb, "xvfb-again.txt", timeout=60)
        self.display = ":" + number
        env["DISPLAY"] = self.display
        # A session bus for the accessibility bridge; the at-spi bus is activated on it on demand.
        env["DBUS_SESSION_BUS_ADDRESS"] = self._spawn_and_read_line(
            ["dbus-daemon", "--session", "--nofork", "--print-address={fd}"], "dbus.txt")
        self._spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=self._log_file("openbox.txt"))
        poll(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self._run(["xprop", "-root"], check=False),
             20, what="the window manager")

    def _log_file(self, name):
        f = open(self._path(name), "w")
        self._files.append(f)
        return f

    def _spawn_and_read_line(self, args, log, timeout=30):
        """Starts a server that writes one line (its display or address) to the descriptor put in
        place of "{fd}" once it is ready; returns that line."""
        import select
        read, write = os.pipe()
        try:
            p = self._spawn([a.replace("{fd}", str(write)) for a in args], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=self._log_file(log))
            os.close(write)
            write = None
            line = b""
            end = time.monotonic() + timeout
            while not line.endswith(b"\n"):
                ready, _, _ = select.select([read], [], [], max(0.0, end - time.monotonic()))
                chunk = os.read(read, 256) if ready else None
                if not chunk:
                    with open(self._path(log), errors="replace") as f:
                        detail = f.read()[-2000:]
                    state = "ended" if p.poll() is not None else "did not answer in time"
                    raise E2EFailure(f"{args[0]} {state} before it was ready: {detail}")
                line += chunk
            return line.decode().strip()
        finally:
            os.close(read)
            if write is not None:
                os.close(write)

    def _stop_everything(self):
        if self.program and self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(5)
            except subprocess.TimeoutExpired:
                pass
        for p in reversed(self._children):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        end = time.monotonic() + 5
        for p in self._children:
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        # Whatever the bus activated (the accessibility bus and registry) carries the marker too.
        for _ in range(3):
            left = _processes_with_marker(self.marker)
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
        for p in self._children:
            try:
                p.wait(1)
            except subprocess.TimeoutExpired:
                pass
        _reap_orphans()
        for f in self._files:
            f.close()

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _run(self, args, check=True, timeout=30):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise E2EFailure(f"{args[0]} failed ({r.returncode}): {r.stderr.strip()}")
        return r.stdout

    # ---- the program ----

    def start_program(self, arguments=(), accessibility=True):
        env = dict(self.env)
        env["LUMORA_PLUGIN_PATH"] = PLUGINS
        env["QT_QPA_PLATFORM"] = "xcb"
        if accessibility:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.program = subprocess.Popen([PROGRAM, *arguments], env=env, start_new_session=True, cwd=self.work,
                                        stdout=self._log_file("program-output.txt"), stderr=subprocess.STDOUT)
        self._children.append(self.program)
        return self.program

    def check_running(self):
        """True while the program runs; a failure naming its exit status once it has ended."""
        if self.program is not None and self.program.poll() is not None:
            code = self.program.returncode
            how = f"by signal {-code}" if code < 0 else f"with status {code}"
            raise E2EFailure(f"the program ended {how}:\n" + self.output()[-3000:])
        return True

    def output(self):
        try:
            with open(self._path("program-output.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_output(self, text, timeout=60):
        def seen():
            if self.program.poll() is not None:
                raise E2EFailure(f"the program ended ({self.program.returncode}) before printing {text!r}:\n"
                                 + self.output()[-4000:])
            return text in self.output()
        poll(seen, timeout, what=repr(text))

    def wait_main_window(self, timeout=90):
        self.wait_output("Main window 0 shown", timeout)
        return poll(lambda: self.window_geometry(), 30, what="the main window to be mapped")

    def program_log(self):
        """The program's own log file (the one named after its process id)."""
        if not self.program:
            return ""
        folder = os.path.join(self.home, ".local", "share", "Quorvex", "Lumora Viewer", "logs")
        suffix = f"_{self.program.pid:x}_log.txt"
        try:
            names = [n for n in os.listdir(folder) if n.endswith(suffix)]
        except OSError:
            return ""
        text = ""
        for n in sorted(names):
            with open(os.path.join(folder, n), errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, pattern, timeout=10, since=0):
        """Waits for a line of the program's log matching the regular expression; returns the match."""
        rx = re.compile(pattern)

        def found():
            if self.program.poll() is not None:
                raise E2EFailure(f"the program ended ({self.program.returncode}) while waiting for {pattern!r}")
            return rx.search(self.program_log(), since)
        return poll(found, timeout, what=f"a log line matching {pattern!r}")

    def session_processes(self, name):
        """Process ids of the session's processes whose program file is named name, and their
        command lines (argument lists)."""
        found = {}
        for pid in _processes_with_marker(self.marker):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    arguments = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            if arguments and os.path.basename(arguments[0]) == name:
                found[pid] = arguments
        return found

    def window_titles(self, pid):
        """Titles of the visible windows of process pid."""
        out = self._run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
        return [self._run(["xdotool", "getwindowname", wid], check=False).strip() for wid in out.split()]

    def title(self):
        """The main window's title ("*" marks a project with unsaved changes)."""
        return self._run(["xdotool", "getwindowname", self.window_id], check=False).strip()

    def window_geometry(self):
        """(x, y, w, h) of the program's main window on the screen, or None."""
        out = self._run(["xdotool", "search", "--onlyvisible", "--pid", str(self.program.pid)], check=False)
        best = None
        for wid in out.split():
            geo = self._run(["xdotool", "getwindowgeometry", "--shell", wid], check=False)
            values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            try:
                g = (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))
            except (KeyError, ValueError):
                continue
            if best is None or g[2] * g[3] > best[1][2] * best[1][3]:
                best = (wid, g)
        if best and best[1][2] > 200:
            self.window_id = best[0]
            return best[1]
        return None

    def frame_geometry(self):
        """(x, y, w, h) of the main window's outer frame on the screen, title bar and borders included, or
        None. The window's own absolute place comes from the X server (xwininfo) and the frame's sides from
        the window manager (_NET_FRAME_EXTENTS): xdotool's position of a window the window manager has
        reparented is off by the frame's offset, so it cannot tell whether the window stays on the screen."""
        if self.window_geometry() is None:
            return None
        info = self._run(["xwininfo", "-id", self.window_id], check=False)
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        try:
            x, y = int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])
            w, h = int(values["Width"]), int(values["Height"])
        except (KeyError, ValueError):
            return None
        extents = self._run(["xprop", "-id", self.window_id, "_NET_FRAME_EXTENTS"], check=False)
        sides = [int(v) for v in re.findall(r"\d+", extents.partition("=")[2])]
        left, right, top, bottom = sides if len(sides) == 4 else (0, 0, 0, 0)
        return (x - left, y - top, w + left + right, h + top + bottom)

    # ---- X input ----

    def xdotool(self, *args):
        self._run(["xdotool", *map(str, args)])

    def pointer(self):
        out = self._run(["xdotool", "getmouselocation", "--shell"])
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def move(self, x, y):
        # Waits until the server has the pointer there ("--sync" would wait for a motion that never
        # comes when the pointer is there already).
        target = (int(round(x)), int(round(y)))
        self.xdotool("mousemove", *target)
        poll(lambda: self.pointer() == target, 5, interval=0.02, what=f"the pointer at {target}")

    def click(self, x, y, button=1, repeat=1):
        self.move(x, y)
        self.xdotool("click", "--repeat", repeat, "--delay", 80, button)

    def double_click(self, x, y):
        self.click(x, y, repeat=2)

    def wheel(self, x, y, notches):
        """Positive notches turn the wheel away from the user (button 4), negative towards (5)."""
        self.move(x, y)
        for _ in range(abs(notches)):
            self.xdotool("click", 4 if notches > 0 else 5)
            time.sleep(0.15)

    def drag(self, start, end, button=1, steps=20, modifiers=()):
        self.move(*start)
        for m in modifiers:
            self.xdotool("keydown", m)
        self.xdotool("mousedown", button)
        for i in range(1, steps + 1):
            t = i / steps
            self.move(start[0] + (end[0] - start[0]) * t, start[1] + (end[1] - start[1]) * t)
            time.sleep(0.02)
        self.xdotool("mouseup", button)
        for m in reversed(modifiers):
            self.xdotool("keyup", m)

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", 15, "--", text)

    # ---- the screen ----

    def screenshot(self, label="shot"):
        """The whole screen as an (h, w, 3) uint8 array; also saved in the session folder."""
        self._shots += 1
        path = self._path(f"{self._shots:02d}-{label}.png")
        self._run(["import", "-display", self.display, "-window", "root", path])
        from PIL import Image
        with Image.open(path) as im:
            return np.asarray(im.convert("RGB"))

    def wait_screen(self, condition, timeout, label="wait", what="the screen"):
        """Takes screenshots until condition(image) is true; returns (image, value)."""
        def check():
            self.check_running()
            img = self.screenshot(label)
            v = condition(img)
            return (img, v) if v else None
        try:
            return poll(check, timeout, interval=0.2, what=what)
        finally:
            self._prune_shots(label)

    def wait_view_changed(self, view, before, timeout=15, label="change", what="the 3D view to change"):
        """Screenshots until the 3D view differs from the screenshot before; returns the first that does."""
        x0, y0, w, h = view
        return self.wait_screen(lambda img: not np.array_equal(img[y0:y0 + h, x0:x0 + w], before[y0:y0 + h, x0:x0 + w]),
                                timeout, label=label, what=what)[0]

    def wait_view_settled(self, view, before=None, timeout=15, label="settle", what="the 3D view to change and settle"):
        """Screenshots until the 3D view differs from before (when given) and two shots in a row
        show the same view; returns the last one."""
        x0, y0, w, h = view
        last = [None]

        def settled(img):
            region = img[y0:y0 + h, x0:x0 + w]
            previous, last[0] = last[0], region.copy()
            if before is not None and np.array_equal(region, before[y0:y0 + h, x0:x0 + w]):
                return False
            return previous is not None and np.array_equal(previous, region)
        return self.wait_screen(settled, timeout, label=label, what=what)[0]

    def _prune_shots(self, label):
        # A wait keeps its last two screenshots only.
        shots = sorted(n for n in os.listdir(self.folder) if n.endswith(f"-{label}.png"))
        for n in shots[:-2]:
            os.remove(self._path(n))

    # ---- widgets, through the accessibility bridge ----

    def accessible_app(self, timeout=30, pid=None):
        """The program (or the process pid) on the accessibility bus."""
        atspi = _atspi(self.env)
        pid = pid or self.program.pid

        def find():
            desktop = atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                try:
                    if app and app.get_process_id() == pid:
                        return app
                except Exception:
                    pass
            return None
        return poll(find, timeout, interval=0.3, what="the program on the accessibility bus")

    def find_widgets(self, role=None, name=None, root=None, showing=True):
        """Accessible objects by role name ("push button", "menu item", …) and name: a text matched
        exactly, a compiled regular expression matched from the start, or None for any."""
        atspi = _atspi(self.env)
        # Only the program itself is asked again when it does not answer (below): a window given as
        # the root may have gone, which answers nothing for good.
        whole_program = root is None
        root = root or self.accessible_app()
        found = []

        def walk(node, depth):
            if depth > 40:
                return
            try:
                n = node.get_name()
                r = node.get_role_name()
                count = node.get_child_count()
            except Exception:
                if depth == 0 and whole_program:
                    raise
                return
            named = name is None or (n == name if isinstance(name, str) else bool(name.match(n or "")))
            if (role is None or r == role) and named:
                if not showing or node.get_state_set().contains(atspi.StateType.SHOWING):
                    found.append(node)
            for i in range(count):
                try:
                    child = node.get_child_at_index(i)
                except Exception:
                    continue
                if child is not None:
                    walk(child, depth + 1)
        # The program does not answer while its GUI thread is busy (the bridge's calls time out): it
        # is asked again, for a while, rather than taken for a program without widgets.
        end = time.monotonic() + 30
        while True:
            found.clear()
            try:
                walk(root, 0)
                return found
            except Exception:
                if time.monotonic() > end:
                    raise NoAnswer("the program does not answer on the accessibility bus")
                self.check_running()
                time.sleep(0.3)

    def widget_rect(self, node):
        atspi = _atspi(self.env)
        e = node.get_extents(atspi.CoordType.SCREEN)
        return (e.x, e.y, e.width, e.height)

    def wait_widget(self, role, name, timeout=15):
        def find():
            self.check_running()
            found = [w for w in self.find_widgets(role, name) if self.widget_rect(w)[2] > 0]
            return found[0] if found else None
        return poll(find, timeout, interval=0.3, what=f"a {role} named {name!r}")

    def click_widget(self, role, name, timeout=15):
        w = self.wait_widget(role, name, timeout)
        x, y, width, height = self.reveal(w)
        self.click(x + width / 2, y + height / 2)
        return w

    def click_list_item(self, name, timeout=15):
        """Clicks the entry of a list named name, first scrolling the list with the wheel, as a user
        would, until the whole entry is inside the list's frame (the list scrolls an entry half under
        its lower edge into view as the click makes it current, under the pointer); then waits until
        the entry is selected."""
        last = [None]

        def visible():
            self.check_running()
            entry = self.shown("list item", name)
            if entry is None:
                return None
            x, y, w, h = self.widget_rect(entry)
            lx, ly, lw, lh = self.widget_rect(entry.get_parent())
            top, bottom = ly + 1, ly + lh - 1
            if (top <= y and y + h <= bottom) or last[0] == (y, h):
                # Inside the frame, or the list cannot scroll any further: the visible part's middle.
                y0, y1 = max(y, top), min(y + h, bottom)
                return (x + min(w / 2, 60), (y0 + y1) / 2) if y1 - y0 >= 4 else None
            last[0] = (y, h)
            self.wheel(lx + lw / 2, ly + lh / 2, 1 if y < top else -1)
            return None
        self.click(*poll(visible, timeout, interval=0.3, what=f"the list entry {name!r} in view"))
        selected = _atspi(self.env).StateType.SELECTED

        def chosen():
            self.check_running()
            entry = self.shown("list item", name)
            return entry is not None and entry.get_state_set().contains(selected)
        try:
            poll(chosen, timeout, interval=0.2, what=f"the list entry {name!r} to be selected")
        except E2EFailure:
            self.screenshot("not-selected")
            others = [w.get_name() for w in self.find_widgets("list item", None)
                      if w.get_state_set().contains(selected)]
            raise E2EFailure(f"a click on the list entry {name!r} did not select it; selected: {others}")

    def shown(self, role, name):
        """The first widget of that role and name with a size on the screen, or None."""
        found = [w for w in self.find_widgets(role, name) if self.widget_rect(w)[2] > 0]
        return found[0] if found else None

    def press(self, name, role="push button", timeout=15):
        """Clicks the middle of the first shown widget of that role and name, once there is one."""
        node = poll(lambda: self.check_running() and self.shown(role, name), timeout, interval=0.2,
                    what=f"the {role} {name!r}")
        x, y, w, h = self.reveal(node)
        self.click(x + w / 2, y + h / 2)

    def clipping_ancestor(self, node):
        """For a widget of the recipe panels' dock ("Recipes"), the rectangle of the nearest ancestor that
        hides part of it (the viewport the panel scrolls in on a low screen); None when it shows whole
        or lies elsewhere (menus and tool bars report their own extents)."""
        rect = self.widget_rect(node)
        clip = None
        up = node.get_parent()
        while up is not None and up.get_role_name() != "application":
            r = self.widget_rect(up)
            if clip is None and r[2] > 0 and r[3] > 0 and (rect[1] < r[1] or rect[1] + rect[3] > r[1] + r[3]):
                clip = r
            if up.get_role_name() == "frame" and up.get_name() == "Recipes":
                return clip
            up = up.get_parent()
        return None

    def reveal(self, node, timeout=20):
        """Turns the wheel, as a user would, over the left margin of the area that hides part of the
        widget until the widget shows whole; returns the widget's rectangle."""
        def whole():
            self.check_running()
            clip = self.clipping_ancestor(node)
            if clip is None:
                return True
            below = self.widget_rect(node)[1] > clip[1]
            self.wheel(clip[0] + 3, clip[1] + clip[3] // 2, -2 if below else 2)
            return False
        poll(whole, timeout, interval=0.2, what=f"{node.get_name()!r} scrolled into view")
        return self.widget_rect(node)

    def text_of(self, node):
        """The text a widget shows (a field's content, a label's words), or None without one."""
        iface = node.get_text_iface()
        return iface.get_text(0, iface.get_character_count()) if iface else None

    def field_beside(self, label, timeout=15):
        """The shown field (line edit or spin box) on the row of the label named label (a text or a
        compiled regular expression), the nearest right of it."""
        def beside():
            self.check_running()
            named = self.shown("label", label)
            if named is None:
                return None
            lx, ly, lw, lh = self.widget_rect(named)
            fields = [w for role in ("text", "spin button") for w in self.find_widgets(role, None)
                      if self.widget_rect(w)[2] > 0 and self.widget_rect(w)[0] >= lx + lw
                      and abs(self.widget_rect(w)[1] + self.widget_rect(w)[3] / 2 - ly - lh / 2) < lh / 2]
            return min(fields, key=lambda w: self.widget_rect(w)[0]) if fields else None
        return poll(beside, timeout, interval=0.2, what=f"the field beside {label!r}")

    def type_into(self, label, text):
        """Replaces the text of the field beside the label by the one typed, then leaves the field."""
        x, y, w, h = self.widget_rect(self.field_beside(label))
        self.click(x + w / 2, y + h / 2)
        self.key("ctrl+a")
        self.type_text(text)
        self.key("Tab")

    def answer(self, text_part, choice, timeout=20):
        """Waits for a message box whose text holds text_part, clicks its button named choice and
        returns the box's text."""
        def box():
            self.check_running()
            for role in ("alert", "dialog"):
                for d in self.find_widgets(role, None):
                    labels = [w.get_name() or "" for w in self.find_widgets("label", None, root=d)]
                    if any(text_part in t for t in labels):
                        return d, labels
            return None
        dialog, labels = poll(box, timeout, interval=0.2, what=f"a message box saying {text_part!r}")
        target = [w for w in self.find_widgets("push button", choice, root=dialog) if self.widget_rect(w)[2] > 0]
        if not target:
            raise E2EFailure(f"the box {labels} has no button {choice!r}")
        x, y, w, h = self.widget_rect(target[0])
        self.click(x + w / 2, y + h / 2)
        return " ".join(labels)

    def select_in_tree(self, names, timeout=30):
        """Selects the project tree's rows of those names (the first clicked, the others added with
        Ctrl)."""
        for k, name in enumerate(names):
            x, y, w, h = self.widget_rect(self.wait_widget("table cell", name, timeout=timeout))
            if k:
                self.xdotool("keydown", "ctrl")
            self.click(x + min(w / 2, 40), y + h / 2)
            if k:
                self.xdotool("keyup", "ctrl")

    def tool_bar_command(self, name, timeout=20):
        """Clicks the tool bar button named name (a text or a compiled regular expression); a bar too
        long for the window keeps its last buttons behind the extension arrow at its right end, which
        is opened first."""
        def in_bar(node):
            parent = node.get_parent()
            while parent is not None and parent.get_role_name() != "tool bar":
                parent = parent.get_parent()
            return parent

        def button():
            self.check_running()
            return next((b for b in self.find_widgets(None, name) if in_bar(b) is not None
                         and self.widget_rect(b)[2] > 0 and b.get_role_name() in ("push button", "toggle button")),
                        None)
        if button() is None:
            bars = poll(lambda: [b for b in self.find_widgets("tool bar", None) if self.widget_rect(b)[2] > 0],
                        timeout, interval=0.3, what="the tool bars")
            for bar in bars:
                hidden = [b for b in self.find_widgets(None, name, root=bar, showing=False)]
                if hidden:
                    x, y, w, h = self.widget_rect(bar)
                    self.click(x + w - 6, y + h / 2)
                    break
        x, y, w, h = self.widget_rect(poll(button, timeout, interval=0.3, what=f"the tool bar button {name!r}"))
        self.click(x + w / 2, y + h / 2)

    def menu(self, *path):
        """Opens the menu bar's menus along path with the mouse and clicks the last item (menu titles
        and items are both menu items to the accessibility bridge)."""
        for title in path:
            self.click_widget("menu item", title)

    def command(self, name, timeout=15):
        """Runs the command whose menu item is named name (a text or a compiled regular expression)
        from the menu bar, wherever it sits: opens the menus that lead to it and clicks it."""
        atspi = _atspi(self.env)
        chains = []
        for item in self.find_widgets("menu item", name, showing=False):
            chain, node = [item], item.get_parent()
            while node is not None and node.get_role_name() not in ("menu bar", "application"):
                if node.get_role_name() == "menu item":
                    chain.append(node)
                node = node.get_parent()
            if node is not None and node.get_role_name() == "menu bar":
                chains.append(chain)
        # An action that a tool bar's button also lists in its own menu is reported a second time
        # along the same menu path: one path is one command.
        paths = {tuple(n.get_name() for n in chain) for chain in chains}
        if len(paths) == 1:
            chains = chains[:1]
        if len(chains) != 1:
            raise E2EFailure(f"{len(chains)} menu items named {name!r} in the menu bar")

        def shown(node):
            rect = self.widget_rect(node)
            return rect if node.get_state_set().contains(atspi.StateType.SHOWING) and rect[2] > 0 else None
        for node in reversed(chains[0]):
            x, y, w, h = poll(lambda: shown(node), timeout, interval=0.2, what=f"the menu item {node.get_name()!r}")
            self.click(x + w / 2, y + h / 2)

    def main_frame(self, timeout=30):
        """The main window's accessible object (the program's largest frame)."""
        # Asked of the whole program, which find_widgets asks again while the program is too busy to
        # answer (a blueprint drawn under its wait box, say); a look that finds no frame, as a busy
        # bridge sometimes gives, is looked again until the deadline.
        def largest():
            frames = [f for f in self.find_widgets("frame", None)
                      if f.get_parent() is not None and f.get_parent().get_role_name() == "application"]
            return max(frames, key=lambda f: self.widget_rect(f)[2] * self.widget_rect(f)[3]) if frames else None
        return poll(largest, timeout, interval=0.3, what="the main window on the accessibility bus")

    def view_rect(self):
        """(x, y, w, h) of the 3D view on the screen: the largest panel in the main window's central
        widget (a panel directly in the window, unlike the docks' contents)."""
        frame = self.main_frame()
        for i in range(frame.get_child_count()):
            central = frame.get_child_at_index(i)
            if central.get_role_name() != "filler":
                continue
            inner = [central.get_child_at_index(k) for k in range(central.get_child_count())]
            rects = [self.widget_rect(w) for w in inner if w.get_role_name() == "filler"]
            if rects:
                rect = max(rects, key=lambda r: r[2] * r[3])
                if rect[2] > 50 and rect[3] > 50:
                    return rect
        raise E2EFailure("no 3D view found through the accessibility bridge")

    # ---- projects ----

    def write_project(self, name, points=None, colours=None, camera=None, offset=(0.0, 0.0, 0.0), layers=()):
        """A project <work>/<name>/<name>.lum, with one cloud of the given global points (n x 3) and
        colours (n x 3 bytes) unless points is None. camera = dict(eye=, direction=, up=, near=,
        far=, fovy=) stores a view camera. layers: (name, "1f" or "3f", file of little-endian floats)
        for each further layer of the cloud."""
        project = os.path.join(self.work, name, name + ".lum")
        args = [FIXTURE, "project", project, "-", "-", "-"]
        if points is not None:
            points = np.ascontiguousarray(points, dtype="<f8")
            colours = np.ascontiguousarray(colours, dtype=np.uint8)
            assert points.shape == colours.shape and points.shape[1] == 3
            src = os.path.join(self.work, name + "-input")
            points.tofile(src + ".f64")
            colours.tofile(src + ".u8")
            cloud = os.path.join(self.work, name, "PointClouds", name + ".rup")
            args[3:6] = [cloud, src + ".f64", src + ".u8"]
            for layer in layers:
                args += ["--layer", cloud, *layer]
        args += ["--offset", *map(repr, map(float, offset))]
        if camera:
            args += ["--camera", *map(repr, map(float, [*camera["eye"], *camera["direction"], *camera["up"],
                                                         camera.get("near", 0.5), camera.get("far", 1000.0),
                                                         camera.get("fovy", 45.0)]))]
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise E2EFailure("writing the project failed: " + r.stderr + r.stdout)
        return project

    def write_ply(self, name, points, colours):
        """A binary PLY of the points and colours written by Open3D; returns (path, points, colours)
        as read back from the file's bytes, which are what a reader of the file gets."""
        path = os.path.join(self.work, name + ".ply")
        np.save(path + ".points.npy", np.asarray(points, dtype=float))
        np.save(path + ".colours.npy", np.asarray(colours, dtype=float) / 255.0)
        script = ("import numpy as np, open3d as o3d, sys\n"
                  "p = o3d.geometry.PointCloud()\n"
                  "p.points = o3d.utility.Vector3dVector(np.load(sys.argv[1] + '.points.npy'))\n"
                  "p.colors = o3d.utility.Vector3dVector(np.load(sys.argv[1] + '.colours.npy'))\n"
                  "sys.exit(0 if o3d.io.write_point_cloud(sys.argv[1], p, write_ascii=False) else 1)\n")
        r = subprocess.run(["/usr/bin/python3", "-c", script, path], env=self.env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise E2EFailure("Open3D did not write the PLY file: " + r.stderr[-2000:])
        read_points, read_colours = read_ply(path)
        return path, read_points, read_colours

    def start_empty(self):
        """Starts the program on an empty project of its own; returns the project's path and the 3D
        view's rectangle."""
        project = self.write_project("empty")
        self.start_program([project])
        self.wait_main_window()
        return project, self.view_rect()

    def add_model_files(self, path):
        """Adds the file at path as a user does: File > "Add model files...", typed into its dialog."""
        self.menu("File", "Add model files...")
        self.choose_file("Add model files", path)

    def choose_file(self, title, path, timeout=15):
        """Types path into the file dialog titled title (its file-name field has the focus) and
        confirms with Return; waits until that dialog window is gone."""
        def windows():
            return self._run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                             check=False).split()
        dialog = poll(windows, timeout, what=f"the dialog {title!r}")[-1]
        self._run(["xdotool", "windowactivate", "--sync", dialog], check=False)
        self.type_text(path)
        self.key("Return")
        poll(lambda: dialog not in windows(), timeout, what=f"the dialog {title!r} to close")

    def read_cloud(self, path):
        """(points n x 3 global, status n uint32, colours n x 3 or None) of a saved cloud file."""
        prefix = os.path.join(self.work, "dump-" + os.path.basename(path))
        r = subprocess.run([FIXTURE, "dump", path, prefix], env=self.env, capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise E2EFailure(f"reading {path} back failed: " + r.stderr + r.stdout)
        points = np.fromfile(prefix + ".f64", dtype="<f8").reshape(-1, 3)
        status = np.fromfile(prefix + ".status", dtype="<u4")
        colours = np.fromfile(prefix + ".u8", dtype=np.uint8).reshape(-1, 3) if os.path.exists(prefix + ".u8") else None
        return points, status, colours

    def save_project(self, project, timeout=20):
        """Ctrl+S in the main window; waits until the project file is written anew."""
        before = os.stat(project).st_mtime_ns if os.path.exists(project) else 0
        self.focus_main_window()
        self.key("ctrl+s")
        poll(lambda: self.check_running() and os.path.exists(project) and os.stat(project).st_mtime_ns != before,
             timeout, what=f"{project} to be saved")
        # The file is replaced by a rename: once it parses it is whole.
        return poll(lambda: _try_parse(project), 5, what=f"{project} to parse")

    def focus_main_window(self):
        if getattr(self, "window_id", None):
            self._run(["xdotool", "windowactivate", "--sync", self.window_id], check=False)

    def cpu_share(self, seconds=3.0):
        """The share of one core the program used (user and system time of all its threads, from
        /proc/<pid>/stat) while nothing was done to it for the given time. Measured as processor
        time, so a busy machine cannot make an idle program look busy."""
        self.check_running()
        start_cpu, start = process_cpu_seconds(self.program.pid), time.monotonic()
        time.sleep(seconds)  # the measured interval itself, not a wait for anything
        self.check_running()
        return (process_cpu_seconds(self.program.pid) - start_cpu) / (time.monotonic() - start)


def process_cpu_seconds(pid):
    """User plus system processor time of process pid so far, in seconds (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime 14 and stime 15 (1-based, proc(5)).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _become_subreaper():
    """Orphans of the session's processes (what the bus activated) become this process's children,
    so that they are reaped here rather than left to the system."""
    import ctypes
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def _reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _try_parse(path):
    try:
        return ET.parse(path)
    except (ET.ParseError, OSError):
        return None


_ATSPI = None


def _atspi(env):
    """The AT-SPI client library, connected to the session's bus (imported once per process)."""
    global _ATSPI
    if _ATSPI is not None and os.environ.get("DBUS_SESSION_BUS_ADDRESS") != env["DBUS_SESSION_BUS_ADDRESS"]:
        raise E2EFailure("the accessibility client serves the first session of a test program only: "
                         "one session per case file")
    if _ATSPI is None:
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[k] = env[k]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        Atspi.init()
        _ATSPI = Atspi
    return _ATSPI


# ---- the view camera, read from a saved project ----

class ViewCamera:
    """The "ViewCamera" element of a project file and an independent projection of world points to
    pixels of the 3D view (x to the right, y down, origin at the view's top left corner)."""

    def __init__(self, element):
        camera = element.find("Camera")
        if camera is None:
            raise E2EFailure("ViewCamera without a Camera element")
        self.kind = camera.get("class")
        pose = camera.find("Pose")
        values = [float(v) for v in pose.find("LocalViewMatrix").text.split()]
        self.local = np.array(values, dtype=float).reshape(4, 4).T  # stored column by column
        ref = pose.find("GlobalReference")
        self.offset = np.array([float(ref.get(k)) for k in "xyz"]) if ref is not None else np.zeros(3)
        p = camera.find("Projection")
        self.width, self.height = int(p.get("width")), int(p.get("height"))
        self.near, self.far = float(p.get("near")), float(p.get("far"))
        self.fovy = float(p.get("fovy")) if p.get("fovy") else None
        self.view_width = float(p.get("viewWidth")) if p.get("viewWidth") else None
        self.view_height = float(p.get("viewHeight")) if p.get("viewHeight") else None

    @staticmethod
    def from_project(tree_or_path):
        tree = tree_or_path if isinstance(tree_or_path, ET.ElementTree) else ET.parse(tree_or_path)
        e = tree.getroot().find(".//ViewCamera")
        if e is None:
            raise E2EFailure("the project has no ViewCamera element")
        return ViewCamera(e)

    def eye(self):
        """The eye in global coordinates."""
        return self.offset + self.local[:3, 3]

    def to_camera(self, points):
        """Camera-frame coordinates (x right, y up, looking along -z) of global points. The saved pose
        places the camera in the world (camera frame to global, like any entity's pose)."""
        q = np.asarray(points, dtype=float) - self.offset - self.local[:3, 3]
        return q @ self.local[:3, :3]

    def check_aspect(self, view, when="the view"):
        """The saved camera has the view's shape. Its resolution need not be the view's size in
        pixels (a loaded camera keeps its height and takes the view's aspect), only its proportions,
        to within the whole pixel its width is cut to."""
        w, h = view[2], view[3]
        if abs(self.width / self.height - w / h) > 1.0 / self.height + 1e-9:
            raise E2EFailure(f"{when}: the saved view camera is {self.width} x {self.height} pixels, not of the "
                             f"view's shape {w} x {h}")

    def project(self, points, size=None):
        """(n x 2 pixel positions, n booleans: in front of the camera and inside the view) in a view
        of size (width, height) pixels, by default the camera's own resolution."""
        width, height = size if size is not None else (self.width, self.height)
        c = self.to_camera(points)
        if self.fovy is not None:
            f = 1.0 / np.tan(np.radians(self.fovy) / 2)
            aspect = self.width / self.height
            depth = -c[:, 2]
            front = depth > self.near
            with np.errstate(divide="ignore", invalid="ignore"):
                nx = f / aspect * c[:, 0] / depth
                ny = f * c[:, 1] / depth
        else:
            nx = 2 * c[:, 0] / self.view_width
            ny = 2 * c[:, 1] / self.view_height
            depth = -c[:, 2]
            front = (depth > self.near) & (depth < self.far)
        x = (nx + 1) / 2 * width
        y = height - (ny + 1) / 2 * height
        inside = front & (x >= 0) & (x < width) & (y >= 0) & (y < height)
        return np.stack([x, y], axis=1), inside

    def pixels_per_unit_at(self, point, height=None):
        """Pixels per world unit across a view of the given height (by default the camera's) at
        point's depth."""
        height = height or self.height
        c = self.to_camera(np.asarray(point, dtype=float).reshape(1, 3))[0]
        if self.fovy is not None:
            return height / (2 * np.tan(np.radians(self.fovy) / 2) * -c[2])
        return height / self.view_height


def read_ply(path):
    """(points n x 3, colours n x 3 bytes) of a binary little-endian PLY with x, y, z and red,
    green, blue vertex properties."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    if "format binary_little_endian 1.0" not in header:
        raise E2EFailure(f"{path} is not a binary little-endian PLY")
    types = {"char": "i1", "uchar": "u1", "short": "<i2", "ushort": "<u2", "int": "<i4", "uint": "<u4",
             "float": "<f4", "double": "<f8", "int8": "i1", "uint8": "u1", "float32": "<f4", "float64": "<f8"}
    fields, count, in_vertex = [], 0, False
    for line in header:
        words = line.split()
        if words[:2] == ["element", "vertex"]:
            count, in_vertex = int(words[2]), True
        elif words[:1] == ["element"]:
            in_vertex = False
        elif words[:1] == ["property"] and in_vertex:
            fields.append((words[2], types[words[1]]))
    vertices = np.frombuffer(data, dtype=np.dtype(fields), count=count, offset=end)
    points = np.stack([vertices[k].astype(float) for k in "xyz"], axis=1)
    colours = np.stack([vertices[k] for k in ("red", "green", "blue")], axis=1).astype(np.uint8)
    return points, colours


def points_in_colour(img, view, camera, points, colours, shift=(0.0, 0.0), tolerance=16, radius=1, margin=2):
    """Per point: does the screenshot show its colour at the pixel the camera projects it to (moved
    by shift)? Returns (hit, inside): inside marks the points that project into the view, margin
    pixels from its border."""
    x0, y0, w, h = view
    uv, inside = camera.project(points, (w, h))
    uv = uv + np.asarray(shift, dtype=float)
    inside &= (uv[:, 0] >= margin) & (uv[:, 0] < w - margin) & (uv[:, 1] >= margin) & (uv[:, 1] < h - margin)
    hit = np.zeros(len(points), dtype=bool)
    for i in np.flatnonzero(inside):
        hit[i] = colour_near(img, (x0 + uv[i, 0], y0 + uv[i, 1]), colours[i], tolerance, radius)
    return hit, inside


def check_framed_and_drawn(img, view, camera, points, colours, when, min_inside=0.5):
    """What framing a cloud promises, checked on a screenshot and the saved camera: the centre of the
    cloud's bounding box is in the middle of the view, at least min_inside of the points lie in the
    view, and at least 95 % of those show their colour at their pixel. Returns (hit, inside)."""
    camera.check_aspect(view, when)
    centre = (points.min(axis=0) + points.max(axis=0)) / 2
    (cx, cy), = camera.project(centre.reshape(1, 3), view[2:])[0]
    hit, inside = points_in_colour(img, view, camera, points, colours)
    print(f"{when}: eye {camera.eye().round(3).tolist()}, box centre at view pixel {round(cx, 1)}, {round(cy, 1)}; "
          f"{inside.sum()} of {len(points)} points in the view, {hit.sum()} of them in their colour")
    if abs(cx - view[2] / 2) > 3 or abs(cy - view[3] / 2) > 3:
        raise E2EFailure(f"{when}: the cloud's centre is at view pixel {cx:.1f}, {cy:.1f}, not in the middle "
                         f"({view[2] / 2}, {view[3] / 2})")
    if inside.sum() < min_inside * len(points):
        raise E2EFailure(f"{when}: only {inside.sum()} of {len(points)} points lie in the saved camera's view")
    if hit[inside].mean() < 0.95:
        raise E2EFailure(f"{when}: only {hit[inside].mean():.1%} of the points in the view show their colour at "
                         f"their pixel: " + describe_misses(img, view, camera, points, hit, inside))
    return hit, inside


def describe_misses(img, view, camera, points, hit, inside, limit=5):
    """A few points that project into the view without their colour: their view pixels and what the
    screenshot shows there."""
    missed = np.flatnonzero(inside & ~hit)[:limit]
    uv, _ = camera.project(points[missed], view[2:])
    return ", ".join(f"point {i} at {np.round(p).astype(int).tolist()} shows "
                     f"{img[view[1] + int(p[1]), view[0] + int(p[0])].tolist()}" for i, p in zip(missed, uv))


def colour_count(img, rect, rgb, tolerance=16):
    """How many pixels of img inside rect (x, y, w, h; None for the whole image) have each channel
    within tolerance of rgb."""
    region = img if rect is None else img[rect[1]:rect[1] + rect[3], rect[0]:rect[0] + rect[2]]
    return int((np.abs(region.astype(int) - np.asarray(rgb, dtype=int)).max(axis=2) <= tolerance).sum())


def check_quarters(img, view, camera, points, colours, quarter):
    """Checks that nine in ten points project into the view and that, in each of the four quarters
    of the cloud, 95 % of its points show their colour at their projected pixel. Returns the
    points' hit and inside masks."""
    hit, inside = points_in_colour(img, view, camera, points, colours)
    if inside.sum() < 0.9 * len(points):
        raise E2EFailure(f"only {inside.sum()} of {len(points)} points project into the view")
    for q in range(4):
        mine = inside & (quarter == q)
        share = hit[mine].mean()
        print(f"quarter {q}: {hit[mine].sum()} of {mine.sum()} points in colour at their pixel")
        if share < 0.95:
            raise E2EFailure(f"quarter {q}: only {share:.1%} of its points show colour {colours[mine][0].tolist()} "
                             f"at their projected pixel: " + describe_misses(img, view, camera, points, hit, mine))
    return hit, inside


def colour_near(img, xy, rgb, tolerance, radius=1):
    """True when a pixel within radius of xy has each channel within tolerance of rgb."""
    x, y = int(np.floor(xy[0])), int(np.floor(xy[1]))
    patch = img[max(0, y - radius):y + radius + 1, max(0, x - radius):x + radius + 1].astype(int)
    if patch.size == 0:
        return False
    return bool((np.abs(patch - np.asarray(rgb, dtype=int)).max(axis=2) <= tolerance).any())


def run(case):
    """Runs case() as the whole test program: exit status 0 on success, 1 on a failure."""
    try:
        case()
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print("e2e: passed")
    sys.exit(0)
