"""A first start in a home without a Documents folder: the start window's "New project..." opens its
file dialog in the home folder with an empty file name (nothing of a folder that is not there). The
name of a data file that is there ("scan.ply") is not offered for replacing: a box says plainly that a
project cannot be made there, and the file keeps its bytes. A new name then makes the project, its
folder and its file, and the main window shows it."""

import hashlib
import os
import re

import lumora_e2e as e2e

REPLACE = re.compile(r"(already exists|replace)", re.IGNORECASE)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def open_dialog(s):
    """Clicks the start window's "New project..." and returns the file dialog and its file name field."""
    s.press("New project...")
    dialog = s.wait_widget("dialog", "New project", timeout=20)
    field = e2e.poll(lambda: next((w for w in s.find_widgets("text", "File name:", root=dialog)
                                   if s.widget_rect(w)[2] > 0), None), 10, what="the dialog's file name field")
    return dialog, field


def boxes(s):
    """The texts of the message boxes shown."""
    found = []
    for role in ("alert", "dialog"):
        for d in s.find_widgets(role, None):
            labels = [w.get_name() or "" for w in s.find_widgets("label", None, root=d)]
            found.append(" ".join(labels))
    return found


def case():
    with e2e.Session("new_project_dialog") as s:
        if os.path.exists(os.path.join(s.home, "Documents")):
            raise e2e.E2EFailure("the fresh home holds a Documents folder already")
        scan = os.path.join(s.home, "scan.ply")
        with open(scan, "w") as f:
            f.write("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                    "property float z\nend_header\n1 2 3\n")
        before = digest(scan)

        s.start_program([])
        s.wait_log(r"Project wizard shown", 90)
        dialog, field = open_dialog(s)
        look_in = [w.get_name() for w in s.find_widgets("combo box", None, root=dialog) if s.widget_rect(w)[2] > 0]
        name = s.text_of(field)
        s.screenshot("dialog")
        print(f"the dialog looks in {look_in} with the file name {name!r}")
        if name != "":
            raise e2e.E2EFailure(f"the New project dialog pre-fills the file name {name!r}")
        if os.path.realpath(s.home) not in [os.path.realpath(p) for p in look_in if p.startswith("/")]:
            raise e2e.E2EFailure(f"the New project dialog looks in {look_in}, not in the home {s.home}")

        # An existing data file's name: no offer to replace it, a plain refusal, the file untouched.
        s.type_text("scan.ply")
        s.key("Return")
        text = e2e.poll(lambda: s.check_running() and next((t for t in boxes(s) if "cannot be made" in t
                                                             or REPLACE.search(t)), None),
                        15, interval=0.3, what="a box about the name scan.ply")
        print(f"for scan.ply the program says {text!r}")
        if REPLACE.search(text) or "project cannot be made" not in text or "scan.ply" not in text:
            raise e2e.E2EFailure(f"for the data file scan.ply the program says {text!r}")
        s.answer("cannot be made", re.compile(r"^&?OK$"))
        e2e.poll(lambda: s.check_running() and not any("cannot be made" in t for t in boxes(s)), 10,
                 interval=0.3, what="the box to close")
        if digest(scan) != before or not os.path.isfile(scan):
            raise e2e.E2EFailure("the data file scan.ply changed")
        if os.path.exists(os.path.join(s.home, "scan.ply.lum")) or os.path.isdir(scan):
            raise e2e.E2EFailure("a project was made beside or in place of scan.ply")

        # A new name makes the project.
        dialog, field = open_dialog(s)
        s.type_text("site")
        s.key("Return")
        s.wait_main_window()
        project = os.path.join(s.home, "site", "site.lum")
        e2e.poll(lambda: os.path.isfile(project), 10, what=f"{project} to be written")
        s.wait_log(r"Opened project .*site\.lum", 20)
        print(f"the new name made {project}")


if __name__ == "__main__":
    e2e.run(case)
