#!/usr/bin/env python3
"""The demo's lifetime, through the script scripts/run runs (tests/support/demo/run-demo)
with its real servers (a private master server, the TDS test servers) on a private Xvfb
screen, and a stand-in launcher tree of real processes.

The stand-in launcher is a copy of the shell named like the launcher ("kestrova"), so its
processes are launchers by their executable's name as the real ones are. Like the real
launcher it hands over twice: the one the demo started starts a temporary copy in the
temporary folder and ends (the self-update); the temporary copy starts the copy in the data
folder and ends; that one starts the warehouse client (another program) and runs. Each step
waits for the test's go.

    test_demo_lifetime.py WORK_DIR
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
RUN_DEMO = os.path.join(ROOT, "tests", "support", "demo", "run-demo")
WORK = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "demo_lifetime")

# Generous: the machine may be busy; nothing is decided by how long a step takes.
WAIT_SECONDS = 180

STAND_IN = r'''
# The stand-in launcher: $1 is its part, $CTL the test's control folder; go-<part> there
# lets a part go on.
self=$(readlink /proc/$$/exe)
echo $$ >"$CTL/$1.pid.tmp" && mv "$CTL/$1.pid.tmp" "$CTL/$1.pid"
await() { until [ -e "$CTL/go-$1" ]; do sleep 0.1; done; }
case "$1" in
  started)
    await started
    cp "$self" "$TMPDIR/kestrova"
    "$TMPDIR/kestrova" "$0" temporary &
    exit 7 ;;
  temporary)
    await temporary
    installed="$XDG_DATA_HOME/Brovantic/Kestrova/kestrova"
    cp "$self" "$installed"
    "$installed" "$0" installed &
    exit 0 ;;
  installed)
    cp "$self" "$CTL/TORMELI"
    "$CTL/TORMELI" "$0" client &
    if xdpyinfo >/dev/null 2>&1; then echo yes; else echo no; fi >"$CTL/screen.tmp"
    mv "$CTL/screen.tmp" "$CTL/screen"
    await installed
    exit 0 ;;
  *)
    await "$1" ;;
esac
'''


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=10):
            return True
    except OSError:
        return False


class Demo:
    """One run of the demo with the stand-in launcher, its output collected."""

    def __init__(self, name):
        self.folder = os.path.join(WORK, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.ctl = os.path.join(self.folder, "ctl")
        self.build = os.path.join(self.folder, "build")
        self.demo = os.path.join(self.folder, "demo")
        for d in (self.ctl, self.build, os.path.join(self.folder, "home")):
            os.makedirs(d)
        shutil.copy("/bin/dash", os.path.join(self.build, "kestrova"))
        self.script = os.path.join(self.folder, "stand-in.sh")
        with open(self.script, "w") as f:
            f.write(STAND_IN)
        env = dict(os.environ, HOME=os.path.join(self.folder, "home"), CTL=self.ctl,
                   KESTROVA_DEMO_DIR=self.demo, KESTROVA_RUN_BUILD=self.build)
        # No display: the demo runs on a private screen, which must last as long as it does.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_DESKTOP_DIR", "TMPDIR"):
            env.pop(name, None)
        self.lines = []
        self.process = subprocess.Popen([RUN_DEMO, self.build, self.script, "started"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with self.process.stdout:
            for line in self.process.stdout:
                self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        return "\n".join(self.lines)

    def pid(self, part):
        path = os.path.join(self.ctl, part + ".pid")
        wait_for(lambda: os.path.exists(path), "the stand-in's %s part\n%s" % (part, self.output()))
        with open(path) as f:
            return int(f.read())

    def go(self, part):
        open(os.path.join(self.ctl, "go-" + part), "w").close()

    def said(self, text):
        def saying():
            return any(text in line for line in self.lines)

        # A demo that has ended says nothing more.
        wait_for(lambda: saying() or self.process.poll() is not None,
                 "the demo to say %r\n%s" % (text, self.output()))
        if not saying():
            raise AssertionError("the demo ended without saying %r\n%s" % (text, self.output()))

    def servers(self):
        """The master server's and the warehouse servers' (pid, host, port), read once they
        all listen."""
        state = os.path.join(self.demo, "servers")

        def read():
            found = []
            try:
                with open(os.path.join(state, "master", "server.env")) as f:
                    env = dict(line.strip().split("=", 1) for line in f if "=" in line)
                found.append((int(env["MARIADB_PID"]), env["MARIADB_HOST"], int(env["MARIADB_PORT"])))
                for name in sorted(os.listdir(state)):
                    if name.startswith("ready-") and name.endswith(".json"):
                        with open(os.path.join(state, name)) as f:
                            ready = json.load(f)
                        found.append((ready["pid"], ready["host"], ready["port"]))
            except (OSError, ValueError, KeyError):
                return None
            # The five warehouse servers that are reachable, and the master.
            return found if len(found) == 6 else None

        return wait_for(read, "the demo's servers\n" + self.output())

    def screen(self):
        """Whether the X server was there for the copy in the data folder ("yes" or "no")."""
        path = os.path.join(self.ctl, "screen")
        wait_for(lambda: os.path.exists(path), "the screen check\n" + self.output())
        with open(path) as f:
            return f.read().strip()

    def end(self):
        for part in ("started", "temporary", "installed", "client", "stranger"):
            self.go(part)
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(WAIT_SECONDS)
        # The stand-ins go on through their parts and end; all of them run from this folder.
        wait_for(lambda: not self.stand_ins(), "the stand-ins to end")

    def stand_ins(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid).startswith(self.folder + os.sep):
                    found.append(int(pid))
            except OSError:
                pass
        return found


class DemoLifetime(unittest.TestCase):
    def setUp(self):
        self.demos = []

    def tearDown(self):
        for demo in self.demos:
            demo.end()

    def start(self, name):
        demo = Demo(name)
        self.demos.append(demo)
        return demo

    def assertUp(self, demo, servers):
        self.assertIsNone(demo.process.poll(), demo.output())
        for pid, host, port in servers:
            self.assertTrue(alive(pid) and listening(host, port),
                            "server %d on %s:%d is down\n%s" % (pid, host, port, demo.output()))

    def assertDown(self, demo, servers):
        for pid, host, port in servers:
            wait_for(lambda: not alive(pid), "server %d to end\n%s" % (pid, demo.output()))
        wait_for(lambda: not os.path.exists(os.path.join(demo.demo, "servers")),
                 "the servers' folder to go\n" + demo.output())

    def test_servers_live_through_both_hand_overs_until_the_last_launcher_ends(self):
        demo = self.start("hand-overs")
        # A launcher of another demo (without this one's mark) runs throughout.
        other = os.path.join(demo.folder, "other", "kestrova")
        os.makedirs(os.path.dirname(other))
        shutil.copy("/bin/dash", other)
        stranger = subprocess.Popen([other, demo.script, "stranger"], env=dict(os.environ, CTL=demo.ctl))
        self.addCleanup(stranger.wait, WAIT_SECONDS)
        demo.pid("stranger")

        demo.pid("started")
        servers = demo.servers()
        self.assertUp(demo, servers)

        # The self-update: the launcher the demo started starts its temporary copy and ends;
        # the demo sees that copy run.
        demo.go("started")
        temporary = demo.pid("temporary")
        demo.said("launchers run: %d (%s)" % (temporary, os.path.join(demo.demo, "tmp", "kestrova")))
        self.assertUp(demo, servers)

        # The temporary copy hands over to the copy in the data folder, which starts the
        # warehouse client.
        demo.go("temporary")
        installed = demo.pid("installed")
        demo.said("launchers run: %d (%s)" % (
            installed, os.path.join(demo.demo, "data", "Brovantic", "Kestrova", "kestrova")))
        client = demo.pid("client")
        self.assertUp(demo, servers)
        self.assertEqual(demo.screen(), "yes", "the private screen ended with the first launcher")

        # The last launcher ends: the servers stop although the warehouse client and the other
        # demo's launcher still run, and the demo ends with the first launcher's status.
        demo.go("installed")
        self.assertEqual(demo.process.wait(WAIT_SECONDS), 7, demo.output())
        self.assertDown(demo, servers)
        self.assertTrue(alive(client) and alive(stranger.pid), demo.output())

    def test_servers_stop_when_the_demo_is_killed(self):
        demo = self.start("killed")
        started = demo.pid("started")
        servers = demo.servers()
        self.assertUp(demo, servers)
        demo.process.kill()
        demo.process.wait(WAIT_SECONDS)
        self.assertDown(demo, servers)
        # The launcher itself is left to its user.
        self.assertTrue(alive(started), demo.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
