#!/usr/bin/env python3
"""The demo's warehouse servers: TDS test servers on loopback, seeded into wh_conn.

    demo_servers.py start STATE_DIR MASTER_STATE_DIR LIFELINE
        starts one TDS test server per warehouse and factory on its own loopback address,
        writes the ODBC set-up (STATE_DIR/odbc) and fills wh_conn of the demo's master
        server through master-server's admin channel. The servers read LIFELINE (a FIFO
        whose write end the caller holds) and end when it closes; their process ids go to
        STATE_DIR/tds.pids. It also puts a few other computers of the site into the report
        tables, one of them waiting for its approval (seed_computers).
    demo_servers.py settings CFG_FILE
        points the installation settings in CFG_FILE at the demo master server
        (MARIADB_HOST, MARIADB_PORT, QVXADM_PASSWORD from the environment) and keeps every
        other line as it is.
    demo_servers.py tested STATE_DIR
        exits 0 when a launcher has logged in to every warehouse server of the demo that
        listens (it has tested them all), 1 otherwise.
    demo_servers.py offer-update STATE_DIR MASTER_STATE_DIR PROGRAM NAME VERSION
        stores PROGRAM (without its debug sections) as the launcher NAME with VERSION and
        its signature made with the build folder's key, once a launcher has begun to test
        the warehouse servers: it has then compared its version with the stored one at its
        start, and finds the newer one with its next keep-alive check.

The launcher tells a server on its own local network from one across the internet by
comparing the address the master server sees it come from (127.0.0.1 here) with the
server's internet address srv_addr. Rows whose srv_addr is 127.0.0.1 are therefore
"局域网服务器" and are reached on lan_ip:lan_port; the others are "广域网服务器" and
are reached on srv_addr:port. The passwords are made fresh for every demo run and are
kept only in wh_conn and in the servers' memory (the seed files are removed once read).
"""

import base64
import hashlib
import json
import os
import secrets
import shlex
import socket
import string
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
TDS_SERVER = os.path.join(ROOT, "tests", "support", "tds_server", "tds_server.py")
# The script of the demo's master: the single server, or the cluster (run-demo --cluster).
MASTER_SERVER = os.environ.get("KESTROVA_DEMO_MASTER_SCRIPT") or os.path.join(
    ROOT, "tests", "support", "mariadb", "master-server")

# The address the master server sees the launcher come from: it connects to 127.0.0.1.
LAUNCHER_ADDRESS = "127.0.0.1"

# (ord, ctype, wh_name, srv_name, database, login, where, address)
#   where: "lan"   srv_addr is the launcher's own address: reached on lan_ip:lan_port
#          "wan"   srv_addr is another address: reached on srv_addr:port
#          "down"  like "wan", but nobody listens on its port
SERVERS = [
    (1, "DJY", "总部仓库", "DJY-SQL", "DJY_WMS", "wms_djy", "lan", "127.0.0.11"),
    (2, "LS", "芦山仓库", "LS-SQL", "LS_WMS", "wms_ls", "wan", "127.0.0.12"),
    (3, "YW", "义乌仓库", "YW-SQL", "YW_WMS", "wms_yw", "lan", "127.0.0.13"),
    (4, "SZ", "盛泽仓库", "SZ-SQL", "SZ_WMS", "wms_sz", "wan", "127.0.0.14"),
    (1001, "", "华南代工厂", "HN-SQL", "HN_WMS", "wms_hn", "wan", "127.0.0.21"),
    (1002, "", "苏北代工厂", "SB-SQL", "SB_WMS", "wms_sb", "down", "127.0.0.22"),
]

# A few barcodes with characters nobody can see, for the barcode check.
BARCODES = [
    {"table": "Tiaoma_In", "barcode": "A0010001\r\n"},
    {"table": "Tiaoma_Out", "barcode": "B0020002\u200b"},
    {"table": "Tiaoma_In", "barcode": "C0030003"},
]


def password():
    alphabet = string.ascii_letters + string.digits
    # Upper and lower case and digits, as a warehouse login's policy asks.
    while True:
        p = "".join(secrets.choice(alphabet) for _ in range(16))
        if any(c.islower() for c in p) and any(c.isupper() for c in p) and any(c.isdigit() for c in p):
            return p


def free_port(host):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def quote(value):
    """A MySQL string literal: backslashes and quotes escaped."""
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def odbc_setup(folder):
    os.makedirs(folder, exist_ok=True)
    driver = None
    for p in ("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
              "/usr/lib/odbc/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so"):
        if os.path.exists(p):
            driver = p
            break
    if driver is None:
        sys.exit("demo_servers: the FreeTDS ODBC driver (libtdsodbc.so) is missing; install tdsodbc")
    with open(os.path.join(folder, "odbcinst.ini"), "w") as f:
        f.write("[SQL Server]\nDescription=FreeTDS ODBC driver for the demo's warehouse servers\n"
                "Driver=%s\nUsageCount=1\n" % driver)
    open(os.path.join(folder, "odbc.ini"), "w").close()
    with open(os.path.join(folder, "freetds.conf"), "w") as f:
        f.write("[global]\n\ttds version = 7.4\n")


def start_servers(state, lifeline):
    """Starts the reachable servers; returns {address: port} and the process ids."""
    started = {}
    pids = []
    procs = []
    for (_, _, wh_name, _, database, login, where, address) in SERVERS:
        # A rotation needs every server: the demo that shows one starts the one that is
        # down otherwise.
        if where == "down" and not rotation_due():
            continue
        seed = {"logins": {login: pw_of[login]},
                "databases": {database: {"users": [login], "barcodes": BARCODES}}}
        seed_file = os.path.join(state, "seed-%s.json" % address)
        ready_file = os.path.join(state, "ready-%s.json" % address)
        write_private(seed_file, json.dumps(seed, ensure_ascii=False))
        with open(lifeline, "rb") as stdin, open(os.path.join(state, "tds-%s.log" % address), "wb") as out:
            p = subprocess.Popen([sys.executable, TDS_SERVER, "--host", address, "--port", "0",
                                  "--control-port", "0", "--ready-file", ready_file, "--seed", seed_file,
                                  "--exit-on-stdin-eof"],
                                 stdin=stdin, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append((address, p, seed_file, ready_file, wh_name))
        pids.append(p.pid)
    with open(os.path.join(state, "tds.pids"), "w") as f:
        f.write("".join("%d\n" % pid for pid in pids))
    deadline = time.monotonic() + 30
    for (address, p, seed_file, ready_file, wh_name) in procs:
        while not os.path.exists(ready_file):
            if p.poll() is not None or time.monotonic() > deadline:
                sys.exit("demo_servers: the server of %s on %s did not start (see %s)"
                         % (wh_name, address, os.path.join(state, "tds-%s.log" % address)))
            time.sleep(0.05)
        with open(ready_file) as f:
            started[address] = json.load(f)["port"]
        os.remove(seed_file)
    return started


def rotation_due():
    """The demo of the daily password rotation (run-demo --rotation-due)."""
    return os.environ.get("KESTROVA_DEMO_ROTATION_DUE") == "1"


def seed_wh_conn(master_state, ports):
    rows = []
    for (ord_, ctype, wh_name, srv_name, database, login, where, address) in SERVERS:
        port = ports.get(address) or free_port(address)
        if where == "lan":
            # The server shares the launcher's internet connection: its internet address
            # is the one the master sees the launcher come from.
            srv_addr, wan_port, lan_ip, lan_port = LAUNCHER_ADDRESS, 1433, address, port
        else:
            srv_addr, wan_port, lan_ip, lan_port = address, port, "127.0.1.%s" % address.rsplit(".", 1)[1], 1433
        values = [ord_, ctype, wh_name, srv_name, srv_addr, wan_port, lan_ip, lan_port, login, pw_of[login],
                  database]
        # Passwords last changed yesterday: the first entry of the day rotates them.
        date = "CURDATE() - INTERVAL 1 DAY" if rotation_due() else "CURDATE()"
        rows.append("(" + ", ".join(quote(v) for v in values) + ", " + date + ")")
    sql = ("DELETE FROM wh_conn_pending;\nDELETE FROM wh_conn;\n"
           "INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, lan_ip, lan_port, uid, pswd, "
           "db_name, update_date) VALUES\n" + ",\n".join(rows) + ";\n")
    subprocess.run([MASTER_SERVER, "sql", master_state], input=sql.encode("utf-8"), check=True,
                   stdout=subprocess.DEVNULL)


# A few other computers of the site, as their launchers would have reported themselves (the
# demo's own computer reports itself when its launcher starts): several launcher versions, one
# on the internet that applied for access and waits, one not seen for weeks, one approved by
# hand with a database tool (unsigned).
COMPUTERS = [
    # (name, MACs, user, version, address, in_lan, seen minutes ago, warehouse, package,
    #  entry outcome, last error)
    ("总部-前台", "3C-52-82-10-4A-01", "wangli", "2023-06-07 16:24:53", "127.0.0.1", 1, 3,
     "总部仓库", "2023-05-20 09:12:40", "", ""),
    ("总部-仓管2", "3C-52-82-10-4A-02", "zhaomin", "2023-03-01 09:00:00", "127.0.0.1", 1, 25,
     "总部仓库", "2023-02-11 17:40:02", "抱歉，指定的服务器无法连接: ", "连接服务器失败，程序无法运行"),
    ("芦山-笔记本", "F0-1F-AF-22-9C-3D", "liqiang", "2023-06-07 16:24:53", "203.0.113.45", 0, 12,
     "芦山仓库", "2023-05-20 09:12:40", "未授权", ""),
    ("义乌-旧电脑", "00-1E-C9-5B-07-77", "chenjie", "2022-11-20 08:30:00", "127.0.0.1", 1,
     60 * 24 * 37, "义乌仓库", "2022-10-08 11:00:00", "", ""),
    ("盛泽-外勤", "A4-4C-C8-31-0E-52", "sunhua", "2023-03-01 09:00:00", "198.51.100.7", 0, 90,
     "盛泽仓库", "2023-02-11 17:40:02", "", ""),
]


def seed_computers(master_state):
    """The other computers in client_report and client_report_wh, and the applications of the
    two on the internet in authorized_client: one waits, one was approved without a
    signature."""
    sql = []
    for i, (name, mac, user, version, address, in_lan, minutes, wh, package, outcome,
            error) in enumerate(COMPUTERS):
        cid = hashlib.sha256(("Kestrova computer\ndemo-%d" % i).encode("utf-8")).hexdigest()
        seen = "NOW() - INTERVAL %d MINUTE" % minutes
        sql.append(
            "REPLACE INTO client_report (computer_id, computer_name, mac_addrs, win_user, "
            "app_version, sign_state, master_addr, in_lan, last_error, last_error_at, first_start, "
            "last_start, last_seen) VALUES (%s, %s, %s, %s, %s, %s, %s, %d, %s, %s, "
            "NOW() - INTERVAL 200 DAY, %s - INTERVAL 2 HOUR, %s);" % (
                quote(cid), quote(name), quote(mac), quote(user), quote(version),
                quote("不验证签名" if version < "2023-06-01" else "demo"), quote(address), in_lan,
                quote(error) if error else "NULL", "%s - INTERVAL 1 HOUR" % seen if error else "NULL",
                seen, seen))
        sql.append(
            "REPLACE INTO client_report_wh (computer_id, wh_name, pkg_version, last_entry, "
            "last_outcome) VALUES (%s, %s, %s, %s - INTERVAL 1 HOUR, %s);" % (
                quote(cid), quote(wh), quote(package), seen, quote(outcome)))
    sql.append("DELETE FROM authorized_client WHERE mac_addr IN ('F0-1F-AF-22-9C-3D', 'A4-4C-C8-31-0E-52');")
    sql.append("DELETE FROM client_approval WHERE mac_addr IN ('F0-1F-AF-22-9C-3D', 'A4-4C-C8-31-0E-52');")
    sql.append("INSERT INTO authorized_client (apply_id, mac_addr, computer_name, computer_note, "
               "apply_date, authorized) VALUES (1201, 'F0-1F-AF-22-9C-3D', '芦山-笔记本', "
               "'李强的笔记本电脑（芦山仓库）', NOW() - INTERVAL 15 MINUTE, NULL), "
               "(1202, 'A4-4C-C8-31-0E-52', '盛泽-外勤', '孙华的外勤电脑', "
               "NOW() - INTERVAL 40 DAY, 1);")
    subprocess.run([MASTER_SERVER, "sql", master_state], input="\n".join(sql).encode("utf-8"),
                   check=True, stdout=subprocess.DEVNULL)


def demo_build():
    return os.environ.get("KESTROVA_RUN_BUILD") or os.path.join(ROOT, "build", "dev")


def signing_key():
    """The build folder's publishing key, whose public half the demo's launcher trusts."""
    return os.path.join(demo_build(), "signing", "secret.key")


def sign(path, name, version):
    """The signature file of `path` stored as `name` with `version`, made by the key tool."""
    sig = path + ".sig"
    subprocess.run([os.path.join(demo_build(), "kestrova-sign"), "sign", signing_key(), path, name,
                    version, sig], check=True, stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return f.read()


def stored_file_sql(file_name, version, data):
    """Replaces the stored file by `data`, in parts of 65535 bytes with the version in part 0."""
    name = quote(file_name)
    part = 65535
    rows = []
    for i in range(0, max(len(data), 1), part):
        chunk = data[i:i + part]
        ver = quote(version) if i == 0 else "NULL"
        rows.append("(%s, %d, %s, X'%s')" % (name, i // part, ver, chunk.hex()))
    return ("DELETE FROM files_data WHERE file_name = %s;\n" % name +
            "".join("INSERT INTO files_data (file_name, part_no, file_ver, data) VALUES %s;\n" % r
                    for r in rows))


def stand_in_client():
    """The stand-in warehouse client of the build the demo runs, built when missing; the
    Windows demo names its TORMELI.exe (KESTROVA_DEMO_CLIENT)."""
    given = os.environ.get("KESTROVA_DEMO_CLIENT")
    if given:
        return given if os.path.exists(given) else None
    build = demo_build()

    def built():
        # Each suite that uses it builds it in its own folder, the first one configured.
        for suite in ("unit", "gui", "e2e"):
            exe = os.path.join(build, "tests", suite, "wh_client", "TORMELI")
            if os.path.exists(exe):
                return exe
        return None

    if built() is None and os.path.exists(os.path.join(build, "build.ninja")):
        jobs = os.environ.get("KESTROVA_JOBS", "2")
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "TORMELI"],
                       stdout=subprocess.DEVNULL)
    return built()


# The font the Windows demo's package carries (Debian's fonts-dejavu-core).
DEMO_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


class GbkZipInfo(zipfile.ZipInfo):
    """An entry whose name is stored in code page 936 without the UTF-8 flag, as the ZIP
    tools of a Chinese Windows write it."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("gbk"), self.flag_bits


def seed_package(master_state):
    """Stores the warehouse package "仓库软件.zip" with the stand-in client in files_data, so
    that a click on a warehouse installs and opens a client logged in to its demo server."""
    import io
    exe = stand_in_client()
    if exe is None:
        print("demo: the stand-in client TORMELI is not built; no warehouse package stored")
        return
    windows = exe.lower().endswith(".exe")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data, mode):
            info = GbkZipInfo(name) if windows else zipfile.ZipInfo(name)
            info.date_time = time.localtime(os.path.getmtime(exe))[:6]
            info.create_system = 3  # Unix: the mode below counts
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        with open(exe, "rb") as f:
            add("仓库软件/公共文件/" + os.path.basename(exe), f.read(), 0o100755)
        if windows:
            # As a Chinese Windows packs it: names in code page 936, and a batch file (read by
            # cmd.exe in that code page) that leaves a mark of its run beside itself.
            add("仓库软件/公共文件/说明.txt", "仓库客户端文件\r\n".encode("gbk"), 0o100644)
            add("仓库软件/ocx_dll_5/_regAll.bat",
                "@echo off\r\necho registered> \"%~dp0注册记录.txt\"\r\n".encode("gbk"), 0o100644)
            # A font for the systems that lack the client's fonts (Windows XP).
            if os.path.exists(DEMO_FONT):
                with open(DEMO_FONT, "rb") as font:
                    add("仓库软件/Fonts/" + os.path.basename(DEMO_FONT), font.read(), 0o100644)
        else:
            add("仓库软件/ocx_dll_5/_regAll.bat", b"exit 0\r\n", 0o100644)
        add("仓库软件/Fonts/", b"", 0o040755)
    data = buffer.getvalue()
    # The version is a file time as the launcher reads one (two-second resolution), so that the
    # administrator's copy below has the stored version.
    stamp = int(os.path.getmtime(exe)) & ~1
    version = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(stamp))
    # Signed with the build folder's key, as the administrator's launcher publishes it: the
    # demo's launcher unpacks nothing else. Unsigned on request, as a site stored it before it
    # switched to signed downloads.
    unsigned = os.environ.get("KESTROVA_DEMO_UNSIGNED_PACKAGE") == "1"
    sql = "START TRANSACTION;\n" + stored_file_sql("仓库软件.zip", version, data)
    if not unsigned:
        import tempfile
        with tempfile.TemporaryDirectory() as scratch:
            package = os.path.join(scratch, "仓库软件.zip")
            with open(package, "wb") as f:
                f.write(data)
            signature = sign(package, "仓库软件.zip", version)
        sql += stored_file_sql("仓库软件.zip.sig", version, signature)
    sql += "COMMIT;\n"
    subprocess.run([MASTER_SERVER, "sql", master_state], input=sql.encode("utf-8"), check=True,
                   stdout=subprocess.DEVNULL)
    print("demo: warehouse package 仓库软件.zip (%d bytes, version %s) stored %s with the stand-in"
          " client" % (len(data), version, "unsigned" if unsigned else "signed"))
    local_package(data, stamp)


def local_package(data, stamp):
    """The package beside the launcher, as the administrator who published it has it: written
    when the launcher runs in administrator mode (KESTROVA_DEMO_ADMINISTRATOR=1), so that it
    may sign the stored package, and removed otherwise when it is the demo's own (the same
    bytes), so that a staff member's launcher fetches the stored one. Another file there is
    left alone."""
    path = os.environ.get("KESTROVA_DEMO_LOCAL_PACKAGE")
    if not path:
        return
    if os.environ.get("KESTROVA_DEMO_ADMINISTRATOR") == "1":
        tmp = path + ".demo-tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.utime(tmp, (stamp, stamp))
        os.replace(tmp, path)
        print("demo: the administrator's copy of the package is %s" % path)
        return
    try:
        with open(path, "rb") as f:
            ours = f.read() == data
    except OSError:
        return
    if ours:
        os.remove(path)


def logins_seen(state):
    """For each of the demo's warehouse servers that answers: whether a launcher has logged
    in to it since it started."""
    seen = {}
    for name in sorted(os.listdir(state)):
        if not (name.startswith("ready-") and name.endswith(".json")):
            continue
        with open(os.path.join(state, name)) as f:
            ready = json.load(f)
        try:
            with socket.create_connection((ready["host"], ready["control_port"]), timeout=10) as s:
                s.sendall(b'{"cmd": "state"}\n')
                reply = s.makefile("rb").readline()
            seen[ready["host"]] = bool(json.loads(reply).get("login_log"))
        except (OSError, ValueError):
            continue
    return seen


def offer_update(state, master_state, program, name, version):
    folder = os.path.join(state, "offer")
    os.makedirs(folder, exist_ok=True)
    stored = os.path.join(folder, name)
    # Without its debug sections the download is a fraction of the size, the same program.
    strip = "x86_64-w64-mingw32-strip" if name.lower().endswith(".exe") else "strip"
    if subprocess.run([strip, "--strip-debug", "-o", stored, program]).returncode != 0:
        sys.exit("demo: the newer launcher %s could not be prepared" % program)
    signature = sign(stored, name, version)
    with open(stored, "rb") as f:
        data = f.read()
    # Once the launcher has tested a server, so that the demo shows the offer's button; at
    # once (KESTROVA_DEMO_OFFER_AT_ONCE=1), so that the launcher finds it at its start.
    while os.environ.get("KESTROVA_DEMO_OFFER_AT_ONCE") != "1":
        seen = logins_seen(state)
        if not seen:
            return
        if any(seen.values()):
            break
        time.sleep(0.5)
    sql = ("START TRANSACTION;\n" + stored_file_sql(name, version, data) +
           stored_file_sql(name + ".sig", version, signature) + "COMMIT;\n")
    if subprocess.run([MASTER_SERVER, "sql", master_state], input=sql.encode("utf-8"),
                      stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("demo: the newer launcher could not be stored")
    print("demo: a newer launcher %s (version %s, %d bytes) is stored; the launcher's button "
          "\"发现新版本，点击升级\" turns red at its next check (every 30 s)" % (name, version, len(data)),
          flush=True)


def describe(ports):
    for (ord_, _, wh_name, _, _, _, where, address) in SERVERS:
        kind = {"lan": "局域网服务器", "wan": "广域网服务器", "down": "广域网服务器，无人监听"}[where]
        port = ports.get(address)
        print("  %4d %s: %s:%s (%s)" % (ord_, wh_name, address, port if port else "-", kind))


def update_settings(cfg):
    """Sets MASTER_HOST, MASTER_PORT, MASTER_PASSWORD and the publishing key (the build
    folder's, for --adm), keeping every other line."""
    protect = os.environ.get("KESTROVA_DEMO_PROTECT")
    if protect:
        # The Windows launcher keeps the password protected for the Windows user (DPAPI):
        # the helper, run in the demo's Wine prefix, protects it as the launcher would.
        password_value = subprocess.run(
            shlex.split(protect), input=os.environ["QVXADM_PASSWORD"] + "\n", text=True,
            stdout=subprocess.PIPE, check=True).stdout.strip()
    else:
        # The password as the launcher stores it in its owner-only settings file here.
        password_value = base64.b64encode(os.environ["QVXADM_PASSWORD"].encode("utf-8")).decode("ascii")
    # The Windows demo's key file is its own (windows_key below).
    key = os.environ.get("KESTROVA_DEMO_SIGNING_KEY") or signing_key()
    values = {
        "MASTER_HOST": os.environ["MARIADB_HOST"],
        "MASTER_PORT": os.environ["MARIADB_PORT"],
        "MASTER_PASSWORD": password_value,
        "SIGNING_KEY_FILE": key,
    }
    lines = []
    if os.path.exists(cfg):
        with open(cfg, "rb") as f:
            raw = f.read()
        lines = [l for l in raw.replace(b"\r\n", b"\n").split(b"\n")]
        if lines and lines[-1] == b"":
            lines.pop()
    out = []
    done = set()
    for line in lines:
        name = line.split(b"=", 1)[0].decode("utf-8", "replace").strip().upper() if b"=" in line else None
        if name in values:
            if name not in done:
                out.append(("%s=%s" % (name, values[name])).encode("utf-8"))
                done.add(name)
            continue
        out.append(line)
    for name, value in values.items():
        if name not in done:
            out.append(("%s=%s" % (name, value)).encode("utf-8"))
    os.makedirs(os.path.dirname(cfg), exist_ok=True)
    tmp = cfg + ".demo-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(b"\r\n".join(out))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, cfg)
    os.chmod(cfg, 0o600)


def windows_key(out):
    """The build folder's key pair as a key file of the Windows user of the demo's Wine
    prefix: a key file holds its secret protected for the user who made it, so the one made
    on this side cannot be read there. The same pair, so the launchers of both builds verify
    what either publishes. The secret is protected by KESTROVA_DEMO_PROTECT (windows_probe
    protect --base64, run in the prefix)."""
    with open(signing_key(), "rb") as f:
        lines = f.read().replace(b"\r\n", b"\n").split(b"\n")
    header, public, secret = lines[0], lines[1], lines[2]
    raw = secret.split(b": ", 1)[1]  # this side keeps the secret's bytes as they are
    protected = subprocess.run(shlex.split(os.environ["KESTROVA_DEMO_PROTECT"]) + ["--base64"],
                               input=raw + b"\n", stdout=subprocess.PIPE, check=True).stdout.strip()
    with open(out, "wb") as f:
        f.write(header + b"\r\n" + public + b"\r\n" + b"secret: " + protected + b"\r\n")


pw_of = {}


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "start":
        state, master_state, lifeline = sys.argv[2:5]
        os.makedirs(state, exist_ok=True)
        os.chmod(state, 0o700)
        for (_, _, _, _, _, login, _, _) in SERVERS:
            pw_of[login] = password()
        odbc_setup(os.path.join(state, "odbc"))
        ports = start_servers(state, lifeline)
        seed_wh_conn(master_state, ports)
        seed_package(master_state)
        seed_computers(master_state)
        print("demo: warehouse servers (wh_conn):")
        describe(ports)
    elif len(sys.argv) == 3 and sys.argv[1] == "settings":
        update_settings(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "windows-key":
        windows_key(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "tested":
        seen = logins_seen(sys.argv[2])
        sys.exit(0 if seen and all(seen.values()) else 1)
    elif len(sys.argv) == 7 and sys.argv[1] == "offer-update":
        offer_update(*sys.argv[2:7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
