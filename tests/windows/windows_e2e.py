"""What the Windows runs under Wine share: the demo with the Windows launcher, its data folder
and log, waits for conditions, the windows on the screen (found by title, with Windows' own
idea of their client area from windows_probe.exe) and real pointer and key events.

The runs are started by tests/windows/run-windows-suites (KESTROVA_WINE_RUN=1), which gives
them a Wine prefix, a display and code page 936, and KESTROVA_NATIVE_BUILD, the dev build
whose servers and key the demo uses.
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "demo"))
import demo_servers  # noqa: E402  (the demo's warehouse list)

# Only a bound for a run that has gone wrong: every wait ends as soon as its condition holds.
GIVE_UP_SECONDS = 300

# The main window's tool bar and its first warehouse button ("总部仓库"), in its client area.
INSTALL_SELF_BUTTON = (271, 17)
NEW_VERSION_BUTTON = (127, 17)
UPLOAD_PACKAGE_BUTTON = (595, 17)
UPLOAD_SELF_BUTTON = (707, 17)
FIRST_WAREHOUSE_BUTTON = (162, 150)


class Failure(Exception):
    pass


T0 = time.monotonic()


def wait_for(what, condition, alive=lambda: True, seconds=GIVE_UP_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            print("%7.1f s  %s" % (time.monotonic() - T0, what), flush=True)
            return result
        if not alive():
            raise Failure("the demo ended while waiting for: %s" % what)
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for: %s" % what)
        time.sleep(0.2)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return None


def read_text(path):
    data = read_bytes(path)
    return data.decode("utf-8", "replace") if data is not None else ""


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise Failure("%s is not in %s/CMakeCache.txt" % (name, build))


def windows_path(path):
    """The build machine's path as a program in the prefix names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def user_folder():
    for user in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*")):
        if os.path.basename(user) != "Public" and os.path.isdir(os.path.join(user, "AppData")):
            return user
    raise Failure("the Wine prefix has no user folder")


def wine(*args, **kwargs):
    return subprocess.run([os.environ["WINE64"]] + list(args), **kwargs)


_demos = []


class Demo:
    """The demo (run-demo --windows) in WORK/demo with the Windows build's launcher."""

    def __init__(self, build, work, options=(), env=None):
        _demos.append(self)
        if os.environ.get("KESTROVA_WINE_RUN") != "1":
            sys.exit("run by tests/windows/run-windows-suites, which gives it a Wine prefix")
        self.build = build
        self.work = work
        self.probe_exe = os.path.join(build, "tests", "windows", "windows_probe.exe")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.user = user_folder()
        self.data = os.path.join(self.user, "AppData", "Local", "Brovantic", "Kestrova")
        self.desktop = os.path.join(self.user, "Desktop")
        # Every run starts from an empty data folder and desktop.
        shutil.rmtree(self.data, ignore_errors=True)
        for entry in glob.glob(os.path.join(self.desktop, "*")):
            if os.path.isdir(entry) and not os.path.islink(entry):
                shutil.rmtree(entry)
            else:
                os.remove(entry)
        self.log_file = os.path.join(self.data, "kestrova.log")
        env = dict(os.environ, KESTROVA_DEMO_DIR=os.path.join(work, "demo"), **(env or {}))
        self.output = os.path.join(work, "demo.out")
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [os.path.join(ROOT, "tests", "support", "demo", "run-demo"),
                 os.environ["KESTROVA_NATIVE_BUILD"], "--windows", build] + list(options),
                env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def alive(self):
        return self.process.poll() is None

    def log(self):
        return read_text(self.log_file)

    def wait(self, what, condition, seconds=GIVE_UP_SECONDS):
        return wait_for(what, condition, self.alive, seconds)

    def wait_log(self, text, seconds=GIVE_UP_SECONDS):
        return self.wait("the log line %r" % text, lambda: text in self.log(), seconds)

    def windows_to_unix(self, path):
        """A path on the prefix's drive C: as the build machine sees it."""
        if not path.lower().startswith("c:\\"):
            raise Failure("%r is not on drive C:" % path)
        return os.path.join(os.environ["WINEPREFIX"], "drive_c", *path[3:].split("\\"))

    def report(self):
        return ("---- the demo's output\n" + read_text(self.output) +
                "\n---- the launcher's log\n" + self.log())

    def window(self, title_prefix):
        """Windows' view of a visible top-level window: (x, y, width, height) of its client
        area on the screen and whether it is maximized; None when there is none."""
        found = wine(self.probe_exe, "window", title_prefix, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
        if found.returncode != 0:
            return None
        x, y, w, h, state = found.stdout.split()
        return (int(x), int(y), int(w), int(h), state == "maximized")

    def wait_window(self, title_prefix, seconds=GIVE_UP_SECONDS):
        return self.wait("the window %r" % title_prefix, lambda: self.window(title_prefix),
                         seconds)

    def click(self, title_prefix, at):
        """A real click (XTEST) at `at` in the client area of the window, brought to the top
        first."""
        self.wait_window(title_prefix)
        wine(self.probe_exe, "raise", title_prefix, stdout=subprocess.DEVNULL)
        x, y, _, _, _ = self.wait_window(title_prefix)
        subprocess.run(["xdotool", "mousemove", str(x + at[0]), str(y + at[1]), "click", "1"],
                       check=True)

    def boxes(self):
        """The X windows titled exactly "Kestrova": the launcher's message boxes."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrova$"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return found.stdout.split()

    def answer_box(self, keys="Return", seconds=GIVE_UP_SECONDS):
        """Waits for a message box and answers it with real key presses (xdotool key names,
        blank-separated); returns the box's window id, or raises."""
        box = self.wait("a message box", lambda: (self.boxes() or [None])[0], seconds)
        # The box takes keys once it has the focus: focus and key go again while it stays.
        for _ in range(20):
            subprocess.run(["xdotool", "windowfocus", "--sync", box], stderr=subprocess.DEVNULL)
            subprocess.run(["xdotool", "key"] + keys.split(), stderr=subprocess.DEVNULL)
            try:
                wait_for("the box to close", lambda: box not in self.boxes(), seconds=3)
                return box
            except Failure:
                continue
        raise Failure("the message box %s did not take the keys %s" % (box, keys))

    def stored_file(self, name):
        """(version, bytes) of a file in the master's file store, its parts joined."""
        query = ("SELECT file_ver, HEX(data) FROM files_data WHERE file_name = '%s' "
                 "ORDER BY part_no;\n" % name)
        read = subprocess.run(
            [os.path.join(ROOT, "tests", "support", "mariadb", "master-server"), "sql",
             os.path.join(self.work, "demo", "servers", "master")],
            input=query.encode("utf-8"), stdout=subprocess.PIPE, check=True)
        rows = [line.split(b"\t") for line in read.stdout.splitlines()[1:]]
        if not rows:
            return None, None
        return rows[0][0].decode(), b"".join(bytes.fromhex(r[1].decode()) for r in rows)

    def shortcut(self, link):
        read = wine(self.probe_exe, "shortcut", windows_path(link), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
        if read.returncode != 0:
            raise Failure("%s: %s" % (link, read.stderr.strip()))
        values = {}
        for line in read.stdout.replace("\r", "").splitlines():
            name, _, value = line.partition("=")
            values[name] = value
        return values

    def close(self, image=None):
        """A screenshot, then every program of the prefix asked to close (WM_CLOSE), and the
        demo's end awaited: it must end with exit code 0."""
        if image and shutil.which("import"):
            subprocess.run(["import", "-window", "root", image], stderr=subprocess.DEVNULL)
        for program in ("TORMELI.exe", "kestrova.exe"):
            wine("taskkill", "/im", program, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the launcher and the demo to end", lambda: not self.alive())
        if self.process.returncode != 0:
            raise Failure("the demo ended with exit code %d" % self.process.returncode)

    def stop(self):
        if self.alive():
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait()


def run(main):
    """Runs `main(build, work)` with the usual arguments, printing PASS or the failure."""
    if len(sys.argv) != 3:
        sys.exit("usage: %s WINDOWS_BUILD WORK_DIR" % sys.argv[0])
    try:
        message = main(sys.argv[1], sys.argv[2])
    except Failure as failure:
        print("FAIL: %s" % failure)
        for demo in _demos:
            print(demo.report())
        return 1
    finally:
        for demo in _demos:
            demo.stop()
    print("PASS: %s" % message)
    return 0
