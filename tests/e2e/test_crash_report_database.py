"""The crash reporter after a real crash reads only what the crash handler wrote. The program is killed
with SIGSEGV and its reporter's Quit sends the report to a local HTTPS service: links put into the
reports and log folders (to a private file, newer than the report) are passed over, so the service
receives the real report and the real newest log and nothing of the private file. The reporter started
again on the same database sends it again past link loops, then tells, each with its own message: a FIFO named
settings.txt (the crash information cannot be processed, at once), a report of 2 GiB (larger than
what is sent), an http service address (refused) and a crash database without its reports folder (no
report found). The reports folder or the log folder replaced by a link to a folder of private files
sends nothing of them: no report at all for the reports folder, the report without a log for the log
folder (and the reporter says so), as for a log over 16 MiB; a FIFO as the certificate bundle fails the
upload at once instead of leaving the window disabled."""

import base64
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import lumora_e2e as e2e

APP = "Lumora Viewer"
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "Apps", "fault_courier", "tests", "upload_server.py")
SECRET = b"-----BEGIN PRIVATE KEY----- not for the crash service"


def start_service(s):
    """The test service on 127.0.0.1 with a certificate of its own; (url, ca file, record file)."""
    cert, key = os.path.join(s.work, "cert.pem"), os.path.join(s.work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=lumora-e2e",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    record = os.path.join(s.work, "received.jsonl")
    server = s._spawn([sys.executable, "-B", SERVER, "--cert", cert, "--key", key, "--record", record],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([server.stdout], [], [], 30)
    port = server.stdout.readline().strip().decode() if ready else ""
    if not port.isdigit():
        raise e2e.E2EFailure("the test service did not start")
    return f"https://127.0.0.1:{port}/submit", cert, record


def write_settings(s, url, ca):
    folder = os.path.join(s.home, ".config", "Lumora")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "fault_courier.ini"), "w") as f:
        f.write(f"[upload]\nservice_url={url}\nca_bundle={ca}\ntimeout_s=60\n")


def received(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f if line.strip()]


def courier_window(s, pid):
    title = f"{APP} error report"
    # A deadline for a busy machine: the reporter shows its window within seconds when the machine is idle.
    e2e.poll(lambda: title in s.window_titles(pid), 90, what=f"a window titled {title!r}")
    return s.accessible_app(pid=pid)


def press_in(s, app, role, name, timeout=20):
    def shown():
        found = [w for w in s.find_widgets(role, name, root=app) if s.widget_rect(w)[2] > 0]
        return found[0] if found else None
    x, y, w, h = s.widget_rect(e2e.poll(shown, timeout, interval=0.2, what=f"the {role} {name!r}"))
    s.click(x + w / 2, y + h / 2)


def answer_box(s, app, text_part, choice, timeout=20):
    """Waits for the reporter's message box holding text_part, clicks choice; returns the box's text."""
    def box():
        for role in ("alert", "dialog"):
            for d in s.find_widgets(role, None, root=app):
                labels = [w.get_name() or "" for w in s.find_widgets("label", None, root=d)]
                if any(text_part in t for t in labels):
                    return d, labels
        return None
    dialog, labels = e2e.poll(box, timeout, interval=0.2, what=f"a message box saying {text_part!r}")
    s.screenshot("box")
    press_in(s, dialog, "push button", choice)
    return " ".join(labels)


def wait_gone(pid, timeout=20):
    def gone():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")
        except OSError:
            return True
    e2e.poll(gone, timeout, what=f"the reporter {pid} to end")


def newest_regular(folder):
    """The newest regular file of a folder that is no link, found here independently."""
    files = [os.path.join(folder, n) for n in os.listdir(folder)]
    files = [p for p in files if os.path.isfile(p) and not os.path.islink(p)]
    return max(files, key=lambda p: os.stat(p).st_mtime_ns)


def check_received(record, count, dump, log):
    """The service holds count reports, the last of them the real report and log, nothing private."""
    requests = received(record)
    if len(requests) != count:
        raise e2e.E2EFailure(f"the service received {len(requests)} reports, not {count}")
    parts = {p["name"]: (p["filename"], base64.b64decode(p["content"])) for p in requests[-1]["parts"]}
    if sorted(parts) != ["dumpfile", "logfile", "metadata"]:
        raise e2e.E2EFailure(f"the report holds the parts {sorted(parts)}")
    with open(dump, "rb") as f:
        if parts["dumpfile"] != (os.path.basename(dump), f.read()):
            raise e2e.E2EFailure(f"the service received {parts['dumpfile'][0]!r}, not the report {dump}")
    with open(log, "rb") as f:
        if parts["logfile"] != (os.path.basename(log), f.read()):
            raise e2e.E2EFailure(f"the service received the log {parts['logfile'][0]!r}, not {log}")
    if any(SECRET in content for _, content in parts.values()):
        raise e2e.E2EFailure("the private file reached the service")
    metadata = json.loads(parts["metadata"][1])
    if metadata.get("report_uuid") != os.path.splitext(os.path.basename(dump))[0]:
        raise e2e.E2EFailure(f"the metadata name the report {metadata.get('report_uuid')!r}")
    print("received:", {name: (filename, len(content)) for name, (filename, content) in parts.items()})


def check_received_without_log(record, count, dump):
    """The service holds count reports, the last of them the real report without a log part."""
    requests = received(record)
    if len(requests) != count:
        raise e2e.E2EFailure(f"the service received {len(requests)} reports, not {count}")
    parts = {p["name"]: (p["filename"], base64.b64decode(p["content"])) for p in requests[-1]["parts"]}
    if sorted(parts) != ["dumpfile", "metadata"]:
        raise e2e.E2EFailure(f"the report holds the parts {sorted(parts)}, not the report and its metadata alone")
    with open(dump, "rb") as f:
        if parts["dumpfile"] != (os.path.basename(dump), f.read()):
            raise e2e.E2EFailure(f"the service received {parts['dumpfile'][0]!r}, not the report {dump}")
    if any(SECRET in content for _, content in parts.values()):
        raise e2e.E2EFailure("the private file reached the service")
    print("received:", {name: (filename, len(content)) for name, (filename, content) in parts.items()})


def case():
    with e2e.Session("crash_report_database") as s:
        url, ca, record = start_service(s)
        write_settings(s, url, ca)
        project = s.write_project("site")
        s.start_program([project])
        s.wait_main_window()
        os.kill(s.program.pid, signal.SIGSEGV)
        try:
            s.program.wait(60)
        except subprocess.TimeoutExpired:
            raise e2e.E2EFailure("the program did not end after SIGSEGV")

        courier = e2e.poll(lambda: s.session_processes("fault_courier"), 20, what="fault_courier to start")
        pid, arguments = next(iter(courier.items()))
        options = dict(zip(arguments[1::2], arguments[2::2]))
        database, logs = options["--crash_db_folder"], options["--log_folder"]
        reports = os.path.join(database, "reports")
        dump = newest_regular(reports)
        log = newest_regular(logs)

        # Links into both folders, newer than anything there, before the user presses Quit.
        secret = os.path.join(s.work, "private.pem")
        with open(secret, "wb") as f:
            f.write(SECRET)
        later = time.time() + 3600
        os.utime(secret, (later, later))
        for folder, name in ((reports, "ffffffff-ffff-4fff-bfff-ffffffffffff.dmp"), (logs, "zz-newest.log")):
            os.symlink(secret, os.path.join(folder, name))

        app = courier_window(s, pid)
        s.screenshot("reporter")
        press_in(s, app, "push button", "Quit")
        answer_box(s, app, "Thank you for your feedback", "OK", timeout=60)
        wait_gone(pid)

        check_received(record, 1, dump, log)

        def again(arrange, text, choice):
            """The reporter started again as the crash handler started it; Quit, then its message."""
            arrange()
            p = s._spawn(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            app = courier_window(s, p.pid)
            started = time.monotonic()
            press_in(s, app, "push button", "Quit")
            shown = answer_box(s, app, text, choice)
            print(f"{time.monotonic() - started:.1f} s to the message {shown!r}")
            p.wait(20)

        # A link loop in each folder is passed over: the real report goes again.
        def loops():
            for folder in (reports, logs):
                os.symlink(os.path.join(folder, "loop"), os.path.join(folder, "loop"))
        again(loops, "Thank you for your feedback", "OK")
        check_received(record, 2, dump, log)

        # A report of 2 GiB (sparse) is not sent, and the reporter says why.
        with open(dump, "rb") as f:
            original = f.read()
        again(lambda: os.truncate(dump, 2 << 30), f"the {APP} crash information is larger than 64 MiB", "Close")
        with open(dump, "wb") as f:
            f.write(original)

        settings = os.path.join(database, "settings.txt")
        shutil.move(settings, settings + ".kept")
        os.mkfifo(settings)
        again(lambda: None, f"the {APP} crash information couldn't be processed.", "Close")
        os.remove(settings)
        shutil.move(settings + ".kept", settings)

        again(lambda: write_settings(s, url.replace("https:", "http:"), ca),
              "the address of the crash report service was refused", "Close")
        write_settings(s, url, ca)

        # A folder of private files, newer than anything of the crash, in place of the reports folder:
        # nothing is sent. In place of the log folder: the report goes alone, and the reporter says so.
        outside = os.path.join(s.work, "outside")
        os.makedirs(outside)
        for name in ("ffffffff-ffff-4fff-bfff-ffffffffffff.dmp", "zz-newest.log"):
            with open(os.path.join(outside, name), "wb") as f:
                f.write(SECRET)
            os.utime(os.path.join(outside, name), (later, later))

        def linked(folder):
            shutil.move(folder, folder + ".real")
            os.symlink(outside, folder)

        def unlinked(folder):
            os.remove(folder)
            shutil.move(folder + ".real", folder)

        again(lambda: linked(reports), f"the {APP} crash information couldn't be found.", "Close")
        unlinked(reports)
        print("linked reports folder: the service holds", len(received(record)) - 2, "new reports")
        if len(received(record)) != 2:
            raise e2e.E2EFailure("a report of a linked reports folder reached the service")

        again(lambda: linked(logs), f"The {APP} log folder could not be read: the report holds no log file.", "OK")
        unlinked(logs)
        print("linked log folder:", end=" ")
        check_received_without_log(record, 3, dump)

        # A log over 16 MiB (sparse) is left out; the report still goes.
        with open(log, "rb") as f:
            log_bytes = f.read()
        again(lambda: os.truncate(log, 17 << 20),
              f"The {APP} log file is larger than 16 MiB and was left out of the report.", "OK")
        with open(log, "wb") as f:
            f.write(log_bytes)
        print("log over 16 MiB:", end=" ")
        check_received_without_log(record, 4, dump)

        # A FIFO as the certificate bundle: the upload fails at once, and the report can be saved.
        fifo = os.path.join(s.work, "ca-fifo.pem")
        os.mkfifo(fifo)
        again(lambda: write_settings(s, url, fifo), "Error code: 77", "Close")
        write_settings(s, url, ca)

        again(lambda: shutil.rmtree(reports), f"the {APP} crash information couldn't be found.", "Close")
        if len(received(record)) != 4:
            raise e2e.E2EFailure("a refused report reached the service")


if __name__ == "__main__":
    e2e.run(case)
