#!/usr/bin/env python3
"""Warehouse SQL Server stand-in for the tests: a TDS 7.x server on loopback.

    python3 tds_server.py --host 127.0.0.1 --port 0 --control-port 0 --ready-file F [--seed S]

Serves any number of clients over TDS (no encryption) and a line-based JSON control
channel; see README.md. Writes {"host", "port", "control_port", "pid"} to the ready
file once both listen, and exits cleanly on SIGTERM, SIGINT or the "shutdown" command.
"""

import argparse
import asyncio
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import threading
import traceback

# Started from the source tree by the tests: leave no __pycache__ behind.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tds_engine as te  # noqa: E402
import tds_protocol as tp  # noqa: E402


class Session:
    """One client connection after login."""

    def __init__(self, spid):
        self.spid = spid
        self.user = ""
        self.app = ""
        self.database = te.DEFAULT_DATABASE
        self.tds_version = tp.TDS74
        self.packet_size = 4096


class TdsServer:
    """The TDS listener, the control listener and the engine they share.

    Everything runs on one asyncio loop, so the engine needs no locks. From another
    thread use start_in_thread() and control().
    """

    def __init__(self, host="127.0.0.1", port=0, control_port=0, control_host=None):
        for h in (host, control_host or host):
            if not ipaddress.ip_address(h).is_loopback:
                raise ValueError("only loopback addresses are served: %s" % h)
        self.host = host
        self.port = port
        self.control_host = control_host or host
        self.control_port = control_port
        self.engine = te.Engine()
        self.listener = None
        self.control_listener = None
        self.connections = set()
        self.next_spid = 51
        self.loop = None
        self.stopped = None
        self.thread = None
        # A stall of new connections (see _stall): None, "silent" or "trickle".
        self.stall_mode = None
        self.stall_interval_ms = 500
        self.stalled = 0

    # --- lifecycle

    async def start(self):
        self.loop = asyncio.get_running_loop()
        self.stopped = asyncio.Event()
        await self.start_listening()
        self.control_listener = await asyncio.start_server(
            self._control_client, self.control_host, self.control_port, reuse_address=True)
        self.control_port = self.control_listener.sockets[0].getsockname()[1]

    async def start_listening(self):
        if self.listener is None:
            self.listener = await asyncio.start_server(self._client, self.host, self.port,
                                                       reuse_address=True, backlog=128)
            self.port = self.listener.sockets[0].getsockname()[1]

    async def stop_listening(self, drop_connections=False):
        if self.listener is not None:
            self.listener.close()
            await self.listener.wait_closed()
            self.listener = None
        if drop_connections:
            self.drop_connections()

    def drop_connections(self):
        for writer in list(self.connections):
            writer.transport.abort()

    async def close(self):
        await self.stop_listening(drop_connections=True)
        if self.control_listener is not None:
            self.control_listener.close()
            self.control_listener = None
        self.stopped.set()

    def start_in_thread(self):
        """Runs the server on its own loop thread (in-process use from Python tests)."""
        ready = threading.Event()

        def run():
            async def main():
                await self.start()
                ready.set()
                await self.stopped.wait()
            asyncio.run(main())

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait()
        return self

    def control(self, command):
        """Runs one control command from another thread; returns the reply dict."""
        future = asyncio.run_coroutine_threadsafe(self.handle_command(command), self.loop)
        return future.result()

    def stop_thread(self):
        asyncio.run_coroutine_threadsafe(self.close(), self.loop).result()
        self.thread.join()

    # --- TDS clients

    async def _client(self, reader, writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connections.add(writer)
        session = Session(self.next_spid)
        self.next_spid += 1
        try:
            stall = self.stall_mode or self.engine.stall_now
            if stall:
                await self._stall(reader, writer, stall)
                return
            await self._serve(reader, writer, session)
        except te.ConnectionDropped:
            writer.transport.abort()
        except (asyncio.IncompleteReadError, ConnectionError, tp.ProtocolError):
            pass
        except Exception:  # a fault of this server: keep serving the others
            traceback.print_exc()
        finally:
            self.connections.discard(writer)
            writer.close()

    async def _stall(self, reader, writer, mode):
        """A server that took the connection and never answers, until the client hangs up.

        "silent" sends nothing at all. "trickle" sends the start of a reply packet whose
        end never comes, one byte every stall_interval_ms: a client that restarts its wait
        for each byte it receives never runs into its time-out.
        """
        self.stalled += 1
        hangup = asyncio.ensure_future(self._drain_until_eof(reader))
        try:
            if mode == "trickle":
                # The header of a reply packet 32767 bytes long, then its payload.
                header = struct.pack(">BBHHBB", tp.PKT_REPLY, tp.STATUS_EOM, 0x7FFF, 0, 1, 0)
                sent = 0
                while not hangup.done():
                    writer.write(header[sent:sent + 1] if sent < len(header) else b"\0")
                    sent += 1
                    await writer.drain()
                    await asyncio.wait({hangup}, timeout=self.stall_interval_ms / 1000.0)
            await hangup
        finally:
            hangup.cancel()
            self.stalled -= 1

    @staticmethod
    async def _drain_until_eof(reader):
        try:
            while await reader.read(4096):
                pass
        except ConnectionError:
            pass

    async def _serve(self, reader, writer, session):
        logged_in = False
        while True:
            ptype, payload = await read_message(reader)
            if ptype == tp.PKT_PRELOGIN and not logged_in:
                self._send(writer, session, tp.prelogin_response())
            elif ptype == tp.PKT_LOGIN7 and not logged_in:
                logged_in = await self._login(reader, writer, session,
                                              tp.parse_login7(payload))
                if not logged_in:
                    await writer.drain()
                    return
            elif ptype == tp.PKT_ATTENTION:
                # Requests are answered in full before the next is read: nothing to cancel.
                self._send(writer, session, tp.done(tp.DONE_ATTN, 0, 0, session.tds_version))
            elif not logged_in:
                return
            elif ptype in (tp.PKT_SQL_BATCH, tp.PKT_RPC, tp.PKT_TRANSACTION):
                if self.engine.sp_password_delay_ms and \
                        "sp_password".encode("utf-16-le") in payload.lower():
                    # A slow server: the change is made, and answered, only after the wait
                    # (an attention the client sends meanwhile is answered after it).
                    await asyncio.sleep(self.engine.sp_password_delay_ms / 1000.0)
                self._send(writer, session, self._request(session, ptype, payload))
            else:
                return
            await writer.drain()

    def _request(self, session, ptype, payload):
        try:
            if ptype == tp.PKT_SQL_BATCH:
                return self._batch(session, tp.parse_sql_batch(payload, session.tds_version))
            if ptype == tp.PKT_RPC:
                return self._rpc(session, tp.parse_rpc(payload, session.tds_version))
            return self._transaction(
                session, tp.parse_transaction_request(payload, session.tds_version))
        except te.ConnectionDropped:
            raise
        except Exception as exc:  # a fault of this server: tell the client and the log
            traceback.print_exc()
            text = "TDS test server fault: %s: %s" % (type(exc).__name__, exc)
            return tp.error(50000, 1, 16, text[:2000], self.engine.server_name,
                            session.tds_version) \
                + tp.done(tp.DONE_ERROR, 0, 0, session.tds_version)

    def _send(self, writer, session, payload):
        writer.write(tp.split_packets(tp.PKT_REPLY, payload, session.packet_size, session.spid))

    async def _login(self, reader, writer, session, request):
        delay = self.engine.login_delay(request["user"])
        if delay:
            # Watch the client while we keep it waiting: at its login time-out it sends an
            # attention and hangs up, and the login counts as abandoned.
            watch = asyncio.ensure_future(reader.read(1))
            finished, _ = await asyncio.wait({watch}, timeout=delay / 1000.0)
            if finished:
                self.engine.log_abandoned_login(request)
                return False
            # The watch must be gone before the session reads its next request: a reader
            # allows one waiting read at a time.
            watch.cancel()
            try:
                await watch
            except asyncio.CancelledError:
                pass
        version = request["tds_version"]
        session.tds_version = version if version in tp.KNOWN_VERSIONS else tp.TDS74
        session.packet_size = request["packet_size"] if 512 <= request["packet_size"] <= 32767 \
            else 4096
        database, errors = self.engine.check_login(request)
        name = self.engine.server_name
        v = session.tds_version
        if errors:
            out = b"".join(tp.error(e.number, e.state, e.severity, e.text, name, v)
                           for e in errors)
            out += tp.done(tp.DONE_ERROR, 0, 0, v)
            self._send(writer, session, out)
            return False
        session.user = self.engine.login(request["user"]).name
        session.app = request["app"]
        session.database = database
        out = tp.envchange(1, database, "master")
        out += tp.info(5701, 2, 0, "Changed database context to '%s'." % database, name, v)
        out += tp.envchange_bytes(7, tp.COLLATION_CHINESE_PRC_CI_AS, b"")
        out += tp.envchange(2, "us_english", "")
        out += tp.info(5703, 1, 0, "Changed language setting to us_english.", name, v)
        out += tp.loginack(v)
        out += tp.envchange(4, str(session.packet_size), str(session.packet_size))
        out += tp.done(tp.DONE_FINAL, 0, 0, v)
        self._send(writer, session, out)
        return True

    # --- requests

    def _tokens(self, session, result, in_proc):
        """Tokens of one statement's result; DONE statuses are fixed up by _finish."""
        v = session.tds_version
        out = []
        if result.new_database:
            out.append((tp.envchange(1, result.new_database, te.DEFAULT_DATABASE)
                        + tp.info(5701, 1, 0, "Changed database context to '%s'."
                                  % result.new_database, self.engine.server_name, v), None))
        if result.columns is not None:
            out.append((tp.result_set(result.columns, result.rows, v), None))
        status = tp.DONE_COUNT if result.rowcount is not None else 0
        if result.procedure or in_proc:
            if result.columns is not None or result.rowcount is not None:
                out.append((None, (0xFF, status, result.curcmd, result.rowcount or 0)))
        else:
            out.append((None, (0xFD, status, result.curcmd, result.rowcount or 0)))
        return out

    def _error_tokens(self, session, err):
        return [(tp.error(err.number, err.state, err.severity, err.text,
                          self.engine.server_name, session.tds_version, err.proc), None)]

    def _finish(self, session, parts):
        """Joins the parts; every DONE-family token but the last gets the MORE bit."""
        last_done = max((i for i, (_, d) in enumerate(parts) if d), default=-1)
        out = bytearray()
        for i, (data, d) in enumerate(parts):
            if data is not None:
                out += data
            else:
                tok, status, curcmd, rowcount = d
                if i != last_done:
                    status |= tp.DONE_MORE
                out += tp.done(status, curcmd, rowcount, session.tds_version, tok)
        return bytes(out)

    def _batch(self, session, sql):
        try:
            result = self.engine.run_batch(session, sql)
        except te.SqlError as err:
            parts = self._error_tokens(session, err)
            parts.append((None, (0xFD, tp.DONE_ERROR, 0, 0)))
            return self._finish(session, parts)
        parts = self._tokens(session, result, in_proc=False)
        if result.procedure:
            parts.append((tp.return_status(0), None))
            parts.append((None, (0xFE, 0, tp.CMD_EXECUTE, 0)))
            parts.append((None, (0xFD, 0, tp.CMD_EXECUTE, 0)))
        return self._finish(session, parts)

    def _rpc(self, session, calls):
        parts = []
        for name, params in calls:
            try:
                result = self.engine.run_rpc(session, name, params)
            except te.SqlError as err:
                parts += self._error_tokens(session, err)
                parts.append((tp.return_status(-6 if err.number in (201, 2812, 8144) else 0),
                              None))
                parts.append((None, (0xFE, tp.DONE_ERROR, 0, 0)))
                continue
            parts += self._tokens(session, result, in_proc=True)
            parts.append((tp.return_status(0), None))
            for ordinal, pname, value in result.outputs:
                parts.append((tp.return_value_int(ordinal, pname, value, session.tds_version),
                              None))
            parts.append((None, (0xFE, 0, 0, 0)))
        return self._finish(session, parts)

    def _transaction(self, session, kind):
        """Transaction-manager requests: the state is autocommit only, so they are no-ops."""
        descriptor = struct.pack("<Q", session.spid)
        if kind == 5:
            out = tp.envchange_bytes(8, descriptor, b"")
        elif kind in (7, 8):
            out = tp.envchange_bytes(9 if kind == 7 else 10, b"", descriptor)
        else:
            out = b""
        return out + tp.done(tp.DONE_FINAL, 0, 0, session.tds_version)

    # --- control channel

    async def _control_client(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    reply = await self.handle_command(json.loads(line))
                except Exception as exc:  # a bad command must not end the channel
                    reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                writer.write((json.dumps(reply, ensure_ascii=False) + "\n").encode("utf-8"))
                await writer.drain()
                if reply.get("shutdown"):
                    await self.close()
                    break
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def handle_command(self, cmd):
        """One control command (README.md); returns {"ok": true, ...} or raises."""
        e = self.engine
        name = cmd["cmd"]
        if name == "ping":
            return {"ok": True, "port": self.port, "control_port": self.control_port}
        if name == "reset":
            e.reset()
        elif name == "seed":
            e.seed(cmd.get("state") or {})
        elif name == "merge":
            e.merge(cmd.get("state") or {})
        elif name == "add_login":
            e.add_login(cmd["login"], cmd["password"], cmd.get("delay_ms", 0),
                        cmd.get("refuse", False))
        elif name == "set_login":
            login = _need(e.login(cmd["login"]), "login", cmd["login"])
            for key in ("password", "delay_ms", "refuse"):
                if key in cmd:
                    setattr(login, key, cmd[key])
        elif name == "add_database":
            options = {k: v for k, v in cmd.items() if k not in ("cmd", "database")}
            e.add_database(cmd["database"], **options)
        elif name == "set_ua_setup":
            db = _need(e.database(cmd["database"]), "database", cmd["database"])
            db.ua_setup = te.Database("x", ua_setup=cmd["rows"]).ua_setup
        elif name == "add_barcode":
            db = _need(e.database(cmd["database"]), "database", cmd["database"])
            db.barcodes.append({"table": cmd["table"], "barcode": cmd["barcode"]})
        elif name == "login_delay":
            if cmd.get("login"):
                _need(e.login(cmd["login"]), "login", cmd["login"]).delay_ms = int(cmd["ms"])
            else:
                e.login_delay_ms = int(cmd["ms"])
        elif name == "refuse_sp_password":
            if cmd.get("refuse", True):
                e.sp_password_refusal = (
                    int(cmd.get("number", 15151)),
                    cmd.get("message", "Cannot alter the login '%s', because it does not exist "
                                       "or you do not have permission."))
                e.sp_password_grace = int(cmd.get("after_calls", 0))
            else:
                e.sp_password_refusal = None
                e.sp_password_grace = 0
        elif name == "refuse_logins":
            e.logins_refused_next = int(cmd.get("count", 1))
        elif name == "drop_after_sp_password":
            e.sp_password_drop = int(cmd.get("after_calls", 0)) if cmd.get("drop", True) \
                else None
            e.sp_password_drop_refusals = int(cmd.get("then_refuse_logins", 0))
        elif name == "stop_listening":
            await self.stop_listening(cmd.get("drop_connections", False))
        elif name == "start_listening":
            await self.start_listening()
        elif name == "drop_connections":
            self.drop_connections()
        elif name == "stall":
            mode = cmd.get("mode", "silent")
            if mode not in ("silent", "trickle", "off"):
                raise ValueError("unknown stall mode: %s" % mode)
            self.stall_mode = None if mode == "off" else mode
            self.stall_interval_ms = int(cmd.get("interval_ms", 500))
            if cmd.get("after_sp_password"):
                # Switched on by the next sp_password instead of now.
                self.stall_mode = None
                e.stall_after_sp_password = None if mode == "off" else mode
            if mode == "off":
                e.stall_now = None
                e.stall_after_sp_password = None
        elif name == "delay_sp_password":
            e.sp_password_delay_ms = int(cmd.get("ms", 0))
        elif name == "clear_logs":
            e.login_log.clear()
            e.statement_log.clear()
            e.sp_password_calls = 0
            e.sp_password_dropped = 0
        elif name == "state":
            reply = {"ok": True, "listening": self.listener is not None,
                     "connections": len(self.connections), "stalled": self.stalled}
            reply.update(e.dump())
            return reply
        elif name == "shutdown":
            return {"ok": True, "shutdown": True}
        else:
            return {"ok": False, "error": "unknown command: %s" % name}
        return {"ok": True}


def _need(obj, what, name):
    if obj is None:
        raise KeyError("no such %s: %s" % (what, name))
    return obj


async def read_message(reader):
    """Reads packets up to the one marked end-of-message; returns (type, payload)."""
    payload = bytearray()
    while True:
        header = await reader.readexactly(8)
        ptype, status, length = struct.unpack(">BBH", header[:4])
        if length < 8:
            raise tp.ProtocolError("bad packet length")
        payload += await reader.readexactly(length - 8)
        if status & tp.STATUS_EOM:
            return ptype, bytes(payload)


def write_ready_file(path, server):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"host": server.host, "port": server.port,
                   "control_port": server.control_port, "pid": os.getpid()}, f)
    os.replace(tmp, path)


async def main_async(args):
    server = TdsServer(args.host, args.port, args.control_port)
    if args.seed:
        with open(args.seed, encoding="utf-8") as f:
            server.engine.seed(json.load(f))
    await server.start()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: asyncio.ensure_future(server.close()))
    if args.exit_on_stdin_eof:
        # The test that started us holds our stdin: when it dies, so do we.
        loop.add_reader(sys.stdin.fileno(), lambda: _stdin_ready(server))
    if args.ready_file:
        write_ready_file(args.ready_file, server)
    print("tds_server ready host=%s port=%d control_port=%d"
          % (server.host, server.port, server.control_port), flush=True)
    await server.stopped.wait()


def _stdin_ready(server):
    if not os.read(sys.stdin.fileno(), 4096):
        asyncio.get_running_loop().remove_reader(sys.stdin.fileno())
        asyncio.ensure_future(server.close())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=0, help="TDS port, 0 picks a free one")
    p.add_argument("--control-port", type=int, default=0, help="control port, 0 picks one")
    p.add_argument("--ready-file", help="file that receives the chosen ports as JSON")
    p.add_argument("--seed", help="JSON file with the initial state")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input reaches its end")
    args = p.parse_args()
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
