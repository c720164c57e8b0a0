"""A crash of the program with a project open: the crash handler leaves its report in the crash database,
gives the database a client id and starts fault_courier with the program's options, whose dialog names the
program. The crash is a SIGSEGV sent to the running program, so the program itself has no way to crash on
request. "Restart" sends the report with the comment typed to a local HTTPS service and starts the program
again on its project; a second crash of the restarted program, sent with "Quit" to a service that answers
with an error, is saved to a folder chosen in the dialog that follows "Save"."""

import base64
import json
import os
import re
import signal
import subprocess

import numpy as np

import lumora_e2e as e2e

APP = "Lumora Viewer"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Apps", "fault_courier", "tests",
                       "upload_server.py")
COMMENT = "It crashed while I looked at the site"


class Service:
    """The crash reporter tests' HTTPS service on the loopback host, answering every report with status."""

    def __init__(self, s, name, status, cert, key):
        self.record = os.path.join(s.folder, name + ".jsonl")
        self.process = s._spawn(["/usr/bin/python3", "-B", SERVICE, "--cert", cert, "--key", key, "--record",
                                 self.record, "--status", str(status)], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().strip() or 0)
        if not self.port:
            raise e2e.E2EFailure(f"the {name} service did not start")

    def url(self):
        return f"https://127.0.0.1:{self.port}/submit"

    def requests(self):
        """Each POST received: its parts by name, with their file names and contents."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [{p["name"]: (p["filename"], base64.b64decode(p["content"])) for p in json.loads(line)["parts"]}
                    for line in f if line.strip()]


def use_service(s, service, cert):
    with open(os.path.join(s.home, ".config", "Lumora", "fault_courier.ini"), "w") as f:
        f.write(f"[upload]\nservice_url={service.url()}\nca_bundle={cert}\n")


def courier_dialog(s, pid):
    """The accessible fault_courier process pid once its dialog shows its buttons."""
    # A deadline for a busy machine: the reporter shows its window within seconds when the machine is idle.
    e2e.poll(lambda: f"{APP} error report" in s.window_titles(pid), 90, what="the error report window")
    app = s.accessible_app(pid=pid)
    e2e.poll(lambda: [w for w in s.find_widgets("push button", f"Restart {APP}", root=app) if s.widget_rect(w)[2] > 0],
             20, what="the error report's buttons")
    return app


def click_in(s, app, role, name, timeout=20):
    def shown():
        found = [w for w in s.find_widgets(role, name, root=app) if s.widget_rect(w)[2] > 0]
        return found[0] if found else None
    x, y, w, h = s.widget_rect(e2e.poll(shown, timeout, interval=0.3, what=f"the {role} {name!r}"))
    s.click(x + w / 2, y + h / 2)


def box_text(s, app, part, timeout=30):
    """The text of the reporter's message box holding part, once it shows."""
    def box():
        texts = [w.get_name() or "" for w in s.find_widgets("label", None, root=app) if s.widget_rect(w)[2] > 0]
        return next((t for t in texts if part in t), None)
    return e2e.poll(box, timeout, interval=0.3, what=f"a box saying {part!r}")


def case():
    gx, gy = np.meshgrid(np.linspace(0.0, 2.0, 21), np.linspace(0.0, 1.0, 11))
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    colours = np.tile(np.array([[200, 90, 30]], dtype=np.uint8), (len(points), 1))
    with e2e.Session("crash_report") as s:
        # Reports go to services on the loopback host, with a certificate of their own.
        cert, key = os.path.join(s.folder, "cert.pem"), os.path.join(s.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=lumora-test",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
        accepted, failing = Service(s, "accepting", 200, cert, key), Service(s, "failing", 500, cert, key)
        os.makedirs(os.path.join(s.home, ".config", "Lumora"))
        use_service(s, accepted, cert)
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
        e2e.poll(lambda: title in s.window_titles(pid), 90, what=f"a window titled {title!r}")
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

        # "Restart" with a comment: the report goes to the service and the program starts again on its project.
        report_bytes = open(os.path.join(reports, names[0]), "rb").read()
        log_name = next(n for n in os.listdir(os.path.join(data, "logs")) if n.endswith(f"_{s.program.pid:x}_log.txt"))
        click_in(s, app, "text", None)
        s.type_text(COMMENT)
        click_in(s, app, "push button", f"Restart {APP}")
        said = box_text(s, app, "Thank you for your feedback")
        print(f"restart: the reporter says {said!r}")
        sent = accepted.requests()
        if len(sent) != 1:
            raise e2e.E2EFailure(f"the service received {len(sent)} reports, not one")
        parts = sent[0]
        metadata = json.loads(parts.get("metadata", (None, b"{}"))[1])
        print(f"restart: sent parts {sorted(parts)}, metadata {metadata}")
        if parts.get("dumpfile") != (names[0], report_bytes):
            raise e2e.E2EFailure(f"the report sent is not the file {names[0]} of the crash database")
        if parts.get("logfile", (None,))[0] != log_name:
            raise e2e.E2EFailure(f"the log sent is {parts.get('logfile', (None,))[0]!r}, not the crashed program's "
                                 f"{log_name!r}")
        if metadata.get("user_comment") != COMMENT or metadata.get("report_uuid") != names[0][:-4] \
                or metadata.get("app_name") != APP:
            raise e2e.E2EFailure(f"the report's metadata is {metadata}")
        click_in(s, app, "push button", re.compile(r"^&?OK$"))
        first_pid = s.program.pid
        restarted = e2e.poll(lambda: {p: a for p, a in s.session_processes(os.path.basename(program)).items()
                                      if p != first_pid}, 30, what="the program to start again")
        (second_pid, second_arguments), = restarted.items()
        print(f"restarted as {second_arguments}")
        if [os.path.realpath(second_arguments[0]), *second_arguments[1:]] != [program, os.path.abspath(project)]:
            raise e2e.E2EFailure(f"the program was started again as {second_arguments}, not on its project "
                                 f"{os.path.abspath(project)}")
        e2e.poll(lambda: any(re.search(r"\bsite\b", t) for t in s.window_titles(second_pid)), 90,
                 what="the restarted program's window with the project open")
        second_app = s.accessible_app(pid=second_pid)
        e2e.poll(lambda: [c for c in s.find_widgets("table cell", "site", root=second_app) if s.widget_rect(c)[2] > 0],
                 60, interval=0.3, what="the project's cloud in the restarted program's tree")

        def opened():
            logs = os.path.join(data, "logs")
            for n in os.listdir(logs):
                if n.endswith(f"_{second_pid:x}_log.txt"):
                    with open(os.path.join(logs, n), errors="replace") as f:
                        return f"Opened project {os.path.abspath(project)} " in f.read()
            return False
        e2e.poll(opened, 30, what="the restarted program's log to say that it opened the project")
        s.screenshot("restarted")
        e2e.poll(lambda: pid not in s.session_processes("fault_courier"), 20, what="the first reporter to end")

        # The restarted program crashes; "Quit" sends to a service that fails, "Save" keeps the report.
        use_service(s, failing, cert)
        reports_before = set(os.listdir(reports))
        os.kill(second_pid, signal.SIGSEGV)
        e2e.poll(lambda: second_pid not in s.session_processes(os.path.basename(program)), 60,
                 what="the restarted program to end after SIGSEGV")
        courier = e2e.poll(lambda: s.session_processes("fault_courier"), 20, what="the second fault_courier")
        (pid, _), = courier.items()
        app = courier_dialog(s, pid)
        new_reports = sorted(set(os.listdir(reports)) - reports_before)
        if len(new_reports) != 1:
            raise e2e.E2EFailure(f"the second crash added the reports {new_reports}, not one")
        report_bytes = open(os.path.join(reports, new_reports[0]), "rb").read()
        click_in(s, app, "push button", "Quit")
        said = box_text(s, app, "an error occurred during the upload process")
        print(f"quit: the reporter says {said!r}")
        if "Error code: 500" not in said:
            raise e2e.E2EFailure(f"the failed upload's box does not give the service's status 500: {said!r}")
        if len(failing.requests()) != 1:
            raise e2e.E2EFailure(f"the failing service received {len(failing.requests())} reports, not one")
        click_in(s, app, "push button", re.compile(r"^&?Save$"))
        target = os.path.join(s.work, "saved reports")
        os.makedirs(target)
        s.choose_file("Choose an existing directory where to create the crash report", target)
        said = box_text(s, app, "The crash report has been saved to")
        saved = os.path.join(target, new_reports[0][:-4])
        print(f"save: the reporter says {said!r}; the folder holds {sorted(os.listdir(saved)) if os.path.isdir(saved) else None}")
        if saved not in said:
            raise e2e.E2EFailure(f"the reporter says {said!r}, not that the report was saved to {saved}")
        s.screenshot("saved")
        log_name = next(n for n in os.listdir(os.path.join(data, "logs")) if n.endswith(f"_{second_pid:x}_log.txt"))
        if sorted(os.listdir(saved)) != sorted([new_reports[0], log_name, "metadata.json"]):
            raise e2e.E2EFailure(f"the saved report's folder holds {sorted(os.listdir(saved))}, not the report, "
                                 f"the log {log_name} and metadata.json")
        if open(os.path.join(saved, new_reports[0]), "rb").read() != report_bytes:
            raise e2e.E2EFailure("the saved report differs from the crash database's")
        with open(os.path.join(saved, "metadata.json")) as f:
            metadata = json.load(f)
        if metadata.get("report_uuid") != new_reports[0][:-4] or metadata.get("app_version") != version:
            raise e2e.E2EFailure(f"the saved metadata is {metadata}")
        click_in(s, app, "push button", re.compile(r"^&?OK$"))
        e2e.poll(lambda: pid not in s.session_processes("fault_courier"), 20, what="the second reporter to end")
        # The session's end ends everything else it started.
        marker = s.marker
    left = e2e.session_processes_left(marker)
    if left:
        raise e2e.E2EFailure(f"processes of the session outlived it: {left}")


if __name__ == "__main__":
    e2e.run(case)
