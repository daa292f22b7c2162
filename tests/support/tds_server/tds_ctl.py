#!/usr/bin/env python3
"""Sends control commands to a running tds_server and prints the replies.

    tds_ctl.py --ready-file F state
    tds_ctl.py --port 40123 login_delay '{"ms": 3000}'
    tds_ctl.py --port 40123 '{"cmd": "seed", "state": {...}}'

A command is either a bare name with an optional JSON object of arguments, or a whole
JSON command. Exits 1 when the server answers {"ok": false}.
"""

import argparse
import json
import socket
import sys


def send(host, port, commands):
    """Sends each command dict in turn over one connection; returns the replies."""
    replies = []
    with socket.create_connection((host, port), timeout=10) as s:
        f = s.makefile("rwb")
        for cmd in commands:
            f.write((json.dumps(cmd, ensure_ascii=False) + "\n").encode("utf-8"))
            f.flush()
            line = f.readline()
            if not line:
                raise ConnectionError("control channel closed")
            replies.append(json.loads(line))
    return replies


def main():
    p = argparse.ArgumentParser(description="Control a running tds_server.")
    p.add_argument("--host", default=None, help="control address (default: from ready file "
                   "or 127.0.0.1)")
    p.add_argument("--port", type=int, help="control port")
    p.add_argument("--ready-file", help="the server's ready file, instead of --port")
    p.add_argument("command", help="command name or a JSON command")
    p.add_argument("args", nargs="?", help="JSON object with the command's arguments")
    a = p.parse_args()
    host, port = a.host, a.port
    if a.ready_file:
        with open(a.ready_file, encoding="utf-8") as f:
            ready = json.load(f)
        host = host or ready["host"]
        port = port or ready["control_port"]
    if not port:
        p.error("give --port or --ready-file")
    if a.command.lstrip().startswith("{"):
        cmd = json.loads(a.command)
    else:
        cmd = {"cmd": a.command}
        cmd.update(json.loads(a.args) if a.args else {})
    reply = send(host or "127.0.0.1", port, [cmd])[0]
    json.dump(reply, sys.stdout, ensure_ascii=False, indent=2)
    print()
    sys.exit(0 if reply.get("ok") else 1)


if __name__ == "__main__":
    main()
