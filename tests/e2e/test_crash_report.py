"""A crash of the program with a project open: the crash handler leaves its report in the crash database,
gives the database a client id and starts fault_courier with the program's options, whose dialog names the
program. The crash is a SIGSEGV sent to the running program, so the program itself has no way to crash on
request."""

import os
import re
import signal
import subprocess

import numpy as np

import lumora_e2e as e2e

APP = "Lumora Viewer"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def case():
    gx, gy = np.meshgrid(np.linspace(0.0, 2.0, 21), np.linspace(0.0, 1.0, 11))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    colours = np.tile(np.array([[200, 90, 30]], dtype=np.uint8), (len(points), 1))
    with e2e.Session("crash_report") as s:
        # Should anything send the report, it goes nowhere but to the loopback host.
        os.makedirs(os.path.join(s.home, ".config", "Lumora"))
        with open(os.path.join(s.home, ".config", "Lumora", "fault_courier.ini"), "w") as f:
            f.write("[upload]\nservice_url=https://127.0.0.1:9/submit\n")
        project = s.write_project("site", points, colours)
        s.start_program([project])
        s.wait_main_window()

        os.kill(s.program.pid, signal.SIGSEGV)
        try:
            code = s.program.wait(60)
        except subprocess.TimeoutExpired:
            raise e2e.E2EFailure("the program did not end after SIGSEGV")
        if code != -signal.SIGSEGV:
            raise e2e.E2EFailure(f"the program ended with {code}, not by SIGSEGV:\n" + s.output()[-3000:])

        data = os.path.join(s.home, ".local", "share", "Quorvex", APP)
        database = os.path.join(data, "crashes")
        reports = os.path.join(database, "reports")
        names = os.listdir(reports)
        if len(names) != 1 or not re.fullmatch(UUID + r"\.dmp", names[0]):
            raise e2e.E2EFailure(f"the reports folder holds {names}, not one <uuid>.dmp")
        with open(os.path.join(reports, names[0]), errors="replace") as f:
            report = f.read().split("\n")
        expected_lines = ["signal 11 SIGSEGV", f"sent by process {os.getpid()}", f"application {APP}",
                          f"process {s.program.pid}", "backtrace", "modules"]
        missing = [line for line in expected_lines if line not in report]
        if missing:
            raise e2e.E2EFailure(f"the report lacks the lines {missing}:\n" + "\n".join(report[:40]))
        program = os.path.realpath(e2e.PROGRAM)
        if not any(line.endswith(" " + program) and " r-xp " in line for line in report):
            raise e2e.E2EFailure("the report's modules do not list the program's code")
        version = next((line[len("version "):] for line in report if line.startswith("version ")), "")
        if not re.fullmatch(r"\d+\.\d+\.\d+", version):
            raise e2e.E2EFailure(f"the report's version is {version!r}")

        with open(os.path.join(database, "settings.txt")) as f:
            settings = f.read()
        if not re.fullmatch("client_id=" + UUID + "\n", settings):
            raise e2e.E2EFailure(f"settings.txt holds {settings!r}")

        # fault_courier runs on in a session of its own once the program is gone.
        courier = e2e.poll(lambda: s.session_processes("fault_courier"), 20, what="fault_courier to start")
        if len(courier) != 1:
            raise e2e.E2EFailure(f"fault_courier started {len(courier)} times")
        pid, arguments = next(iter(courier.items()))
        expected = [os.path.join(os.path.dirname(program), "fault_courier"),
                    "--app_name", APP, "--app_version", version, "--org_name", "Quorvex",
                    "--exe_path", program, "--project_file", os.path.abspath(project),
                    "--log_folder", os.path.join(data, "logs"), "--crash_db_folder", database]
        if arguments != expected:
            raise e2e.E2EFailure(f"fault_courier was started with {arguments}, not {expected}")

        # Its dialog names the program in its title and its texts.
        title = f"{APP} error report"
        e2e.poll(lambda: title in s.window_titles(pid), 30, what=f"a window titled {title!r}")
        app = s.accessible_app(pid=pid)

        def texts():
            return {w.get_name() for w in s.find_widgets(root=app) if w.get_name()}
        shown = e2e.poll(lambda: (lambda t: t if f"Restart {APP}" in t else None)(texts()), 20,
                         what="the dialog's widgets")
        for wanted in (f"{APP} has encountered a problem and needs to close. We are sorry for the inconvenience.",
                       f"Help us improve {APP}", f"Restart {APP}", "Quit"):
            if wanted not in shown:
                raise e2e.E2EFailure(f"the dialog shows no {wanted!r}; it shows {sorted(shown)}")
        if not any(t.startswith(f"{APP} created an error report") for t in shown):
            raise e2e.E2EFailure(f"the dialog does not say that {APP} created an error report: {sorted(shown)}")
        s.screenshot("fault-courier")
        # Nothing was sent: the session's end ends fault_courier with everything else it started.
        marker = s.marker
    left = e2e.session_processes_left(marker)
    if left:
        raise e2e.E2EFailure(f"processes of the session outlived it: {left}")


if __name__ == "__main__":
    e2e.run(case)
