#!/usr/bin/env python3
"""The Windows launcher's start under Wine, on the demo's servers.

    test_launcher_start.py WINDOWS_BUILD WORK_DIR

Runs inside run-windows-suites (KESTROVA_WINE_RUN=1: a Wine prefix, a display, code page
936) and starts the demo with the Windows launcher (run-demo --windows) on the native build
KESTROVA_NATIVE_BUILD. Then, each a condition waited for, never a time:

  - the client library the program carries is written to dblib\\mysql\\Win64\\libmysql.dll,
    byte for byte the library of the build, and the master connection through it succeeds;
  - every warehouse of wh_conn is tested over Wine's odbc32 (unixODBC + FreeTDS to the TDS
    test server), and the log says so: the servers that listen "可连接", the one without a
    listener "无法连接";
  - the main window is shown with its title; a screenshot goes to WORK_DIR;
  - asked to close (WM_CLOSE), the launcher ends, and with it the demo, with exit code 0.

Prints "PASS" or the first failure, and exits 0 or 1.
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


class Failure(Exception):
    pass


def wait_for(what, condition, alive):
    deadline = time.monotonic() + GIVE_UP_SECONDS
    while True:
        result = condition()
        if result:
            return result
        if not alive():
            raise Failure("the demo ended while waiting for: %s" % what)
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for: %s" % what)
        time.sleep(0.2)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise Failure("%s is not in %s/CMakeCache.txt" % (name, build))


def data_folder():
    for user in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*")):
        if os.path.basename(user) != "Public" and os.path.isdir(os.path.join(user, "AppData")):
            return os.path.join(user, "AppData", "Local", "Brovantic", "Kestrova")
    raise Failure("the Wine prefix has no user folder")


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def visible_windows(title_pattern):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title_pattern],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return found.split()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, work = sys.argv[1], sys.argv[2]
    if os.environ.get("KESTROVA_WINE_RUN") != "1":
        sys.exit("run by tests/windows/run-windows-suites, which gives it a Wine prefix")
    native = os.environ["KESTROVA_NATIVE_BUILD"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    data = data_folder()
    shutil.rmtree(data, ignore_errors=True)
    log_file = os.path.join(data, "kestrova.log")

    env = dict(os.environ, KESTROVA_DEMO_DIR=os.path.join(work, "demo"))
    with open(os.path.join(work, "demo.out"), "wb") as out:
        demo = subprocess.Popen([os.path.join(ROOT, "tests", "support", "demo", "run-demo"), native,
                                 "--windows", build], env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    alive = lambda: demo.poll() is None  # noqa: E731
    try:
        # The carried client library, written out before it is loaded.
        wait_for("the master connection (数据库连接成功)",
                 lambda: "数据库连接成功" in read_text(log_file), alive)
        written = os.path.join(data, "dblib", "mysql", "Win64", "libmysql.dll")
        with open(cache_value(build, "KESTROVA_CLIENT_LIBRARY"), "rb") as f:
            carried = f.read()
        with open(written, "rb") as f:
            if f.read() != carried:
                raise Failure("%s is not the client library the program carries" % written)

        # Every warehouse tested over Wine's ODBC.
        expected = {}
        for (_, _, name, _, _, _, where, _) in demo_servers.SERVERS:
            expected[name] = "无法连接" if where == "down" else "可连接"

        def outcomes():
            seen = {}
            for line in read_text(log_file).splitlines():
                for name in expected:
                    mark = "仓库“%s”：" % name
                    if mark in line:
                        seen[name] = line.split(mark, 1)[1]
            return seen if len(seen) == len(expected) else None

        seen = wait_for("a test of every warehouse in the log", outcomes, alive)
        for name, state in expected.items():
            if state not in seen[name].split("（", 1)[0]:
                raise Failure("warehouse %s: expected %s, the log says %s" % (name, state, seen[name]))

        # The window, by its title.
        windows = wait_for("the main window", lambda: visible_windows("Kestrova_Win64"), alive)
        title = subprocess.run(["xdotool", "getwindowname", windows[0]], stdout=subprocess.PIPE,
                               text=True).stdout.strip()
        if "【版本：" not in title:
            raise Failure("the main window's title reads %r" % title)
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(work, "launcher.png")],
                           stderr=subprocess.DEVNULL)

        # Closed as a user closes it (WM_CLOSE), it ends, and the demo with it.
        subprocess.run([os.environ["WINE64"], "taskkill", "/im", "kestrova.exe"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the launcher and the demo to end", lambda: not alive(), lambda: True)
        if demo.returncode != 0:
            raise Failure("the demo ended with exit code %d" % demo.returncode)
    except Failure as failure:
        print("FAIL: %s" % failure)
        print("---- the demo's output\n" + read_text(os.path.join(work, "demo.out")))
        print("---- the launcher's log\n" + read_text(log_file))
        return 1
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGTERM)
            demo.wait()
    print("PASS: the Windows launcher started, tested %d warehouses and closed" % len(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
