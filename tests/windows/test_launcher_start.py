#!/usr/bin/env python3
"""The Windows launcher's start under Wine, on the demo's servers.

    test_launcher_start.py WINDOWS_BUILD WORK_DIR

Starts the demo with the Windows launcher (run-demo --windows); then, each a condition
waited for, never a time:

  - the client library the program carries is written to dblib\\mysql\\Win64 as
    libmysql-<start of its SHA-256>.dll, byte for byte the library of the build, and the
    master connection through it succeeds;
  - every warehouse of wh_conn is tested over Wine's odbc32 (unixODBC + FreeTDS to the TDS
    test server), and the log says so: the servers that listen "可连接", the one without a
    listener "无法连接";
  - the main window is shown with its title; a screenshot goes to WORK_DIR;
  - kestrova.exe carries its application manifest (per-monitor v2 DPI awareness, long
    paths, Windows 10/11, asInvoker) and its icon;
  - asked to close (WM_CLOSE), the launcher ends, and with it the demo, with exit code 0.
"""

import hashlib
import os
import sys

from windows_e2e import Demo, Failure, cache_value, demo_servers, read_bytes, run

TITLE = "Kestrova_Win64【版本："


def main(build, work):
    demo = Demo(build, work)
    # The carried client library, written out before it is loaded.
    demo.wait_log("数据库连接成功")
    carried = read_bytes(cache_value(build, "KESTROVA_CLIENT_LIBRARY"))
    name = "libmysql-%s.dll" % hashlib.sha256(carried).hexdigest()[:16]
    written = os.path.join(demo.data, "dblib", "mysql", "Win64", name)
    if read_bytes(written) != carried:
        raise Failure("%s is not the client library the program carries" % written)

    # Every warehouse tested over Wine's ODBC.
    expected = {name: "无法连接" if where == "down" else "可连接"
                for (_, _, name, _, _, _, where, _) in demo_servers.SERVERS}

    def outcomes():
        seen = {}
        for line in demo.log().splitlines():
            for name in expected:
                mark = "仓库“%s”：" % name
                if mark in line:
                    seen[name] = line.split(mark, 1)[1]
        return seen if len(seen) == len(expected) else None

    seen = demo.wait("a test of every warehouse in the log", outcomes)
    for name, state in expected.items():
        if state not in seen[name].split("（", 1)[0]:
            raise Failure("warehouse %s: expected %s, the log says %s" % (name, state, seen[name]))

    demo.wait_window(TITLE)
    program = read_bytes(os.path.join(build, "kestrova.exe"))
    for mark in (b"PerMonitorV2", b"<longPathAware", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                 b'level="asInvoker"', b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x00"):
        if mark not in program:
            raise Failure("kestrova.exe lacks %r in its resources" % mark)
    demo.close(os.path.join(work, "launcher.png"))
    return "the Windows launcher started, tested %d warehouses and closed" % len(expected)


if __name__ == "__main__":
    sys.exit(run(main))
