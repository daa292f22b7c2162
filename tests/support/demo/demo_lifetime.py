#!/usr/bin/env python3
"""How long the demo lives: as long as any launcher of the demo runs.

    demo_lifetime.py run LIFELINE COMMAND [ARGS...]
        starts COMMAND (the demo's launcher) with a mark in its environment, waits for it and
        then for every other launcher of the demo, and exits with COMMAND's exit status once
        the last of them has ended. It ends at once when LIFELINE (a FIFO whose write end the
        demo holds) closes: the demo was stopped.

A launcher hands over to another process twice: the self-update starts a temporary copy in
the temporary folder, which installs itself into the data folder and starts that copy; the
self-install starts the copy it installed in the data folder. Each starts its successor
before it ends, and every process started from a launcher inherits its environment. So the
launchers of the demo are the processes that carry the demo's mark and run an executable
of the launcher's file name, wherever it lies; the warehouse client a launcher starts
carries the mark too but is another program.
"""

import os
import secrets
import select
import subprocess
import sys

MARK = "KESTROVA_DEMO_RUN"

# How often the processes are looked at while launchers run.
POLL_SECONDS = 1.0


def launchers(mark, name):
    """The (pid, executable) of every process with MARK=mark in its environment whose
    executable's file name is `name` (also when that file has since been replaced)."""
    entry = ("%s=%s" % (MARK, mark)).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            # A process that has ended (a zombie) has no executable any more.
            exe = os.readlink("/proc/%s/exe" % pid)
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if exe.endswith(" (deleted)"):
            exe = exe[:-len(" (deleted)")]
        if os.path.basename(exe) == name and entry in environ.split(b"\0"):
            found.append((int(pid), exe))
    return sorted(found)


class Lifeline:
    """The read end of the demo's lifeline: closed() once its last writer has gone."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if path else None

    def wait(self, seconds):
        """Sleeps up to `seconds`; True when the lifeline closed meanwhile."""
        if self.fd is None:
            select.select([], [], [], seconds)
            return False
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            return False
        try:
            return os.read(self.fd, 4096) == b""
        except BlockingIOError:
            return False


def say(text):
    print("scripts/run: " + text, flush=True)


def describe(found):
    return ", ".join("%d (%s)" % (pid, exe) for pid, exe in found)


def run(lifeline_path, command):
    mark = secrets.token_hex(8)
    name = os.path.basename(command[0])
    lifeline = Lifeline(lifeline_path)
    launcher = subprocess.Popen(command, env=dict(os.environ, **{MARK: mark}))
    status = None
    seen = None
    empty_scans = 0
    while True:
        if status is None:
            code = launcher.poll()
            if code is not None:
                status = code if code >= 0 else 128 - code
        if status is not None:
            found = launchers(mark, name)
            if found:
                empty_scans = 0
                if found != seen:
                    say("the demo's servers stay while its launchers run: " + describe(found))
                    seen = found
            else:
                # A launcher starts its successor before it ends, and the successor lives
                # far longer than a poll: a second empty look confirms the first.
                empty_scans += 1
                if empty_scans == 2:
                    say("the demo's last launcher has ended")
                    return status
        if lifeline.wait(POLL_SECONDS):
            say("the demo was stopped")
            return status if status is not None else 143


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "run":
        try:
            sys.exit(run(sys.argv[2], sys.argv[3:]))
        except KeyboardInterrupt:
            sys.exit(130)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
