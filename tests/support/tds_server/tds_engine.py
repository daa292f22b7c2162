"""In-memory warehouse SQL Server: logins, databases and the statements the launcher runs.

The engine does not parse SQL in general. It reduces a statement to a skeleton (every
string literal and every bound parameter becomes "?", whitespace collapses, case folds)
and recognises the few statement shapes a warehouse server has to answer. Anything
else gets the error SQL Server would give for an unknown procedure or bad syntax.
"""

import os
import re
import unicodedata

import tds_protocol as tp

DEFAULT_DATABASE = "master"

UA_SETUP_BATCH = (
    "IF NOT EXISTS (SELECT * FROM UA_Setup WHERE cType=:cType)\r\n"
    "BEGIN\r\n"
    "  INSERT INTO UA_Setup(cType, nValue, cDescript, Value1, Value2) "
    "VALUES(:cType, 1, :wh_name, :s1, :s2)\r\n"
    "END\r\n"
    "ELSE\r\n"
    "BEGIN\r\n"
    "  UPDATE UA_Setup SET cDescript=:wh_name, Value1=:s1, Value2=:s2 WHERE cType=:cType\r\n"
    "END")

BARCODE_PROCEDURE = "ZRK_spRemoveInvisibleCharsFromTiaoma"
UA_SETUP_COLUMNS = ("cType", "nValue", "cDescript", "Value1", "Value2")


class ConnectionDropped(ConnectionError):
    """The statement took effect, and its connection is to be cut without a reply."""


class SqlError(Exception):
    """A statement failed the way SQL Server reports it: number, state, class, text."""

    def __init__(self, number, text, severity=16, state=1, proc=""):
        super().__init__(text)
        self.number = number
        self.text = text
        self.severity = severity
        self.state = state
        self.proc = proc


def fold(name):
    """Identifiers, logins and database names compare case-insensitively (CI collation)."""
    return (name or "").casefold()


def same_text(a, b):
    """nvarchar equality under a CI collation: case and trailing blanks do not count."""
    if a is None or b is None:
        return False
    return a.rstrip(" ").casefold() == b.rstrip(" ").casefold()


def is_invisible(ch):
    """Control, format (zero-width) and separator characters: what makes a barcode bad."""
    return unicodedata.category(ch) in ("Cc", "Cf", "Zs", "Zl", "Zp")


def strip_invisible(text):
    return "".join(ch for ch in text if not is_invisible(ch))


# ----------------------------------------------------------------------------- skeletons

_WORD = re.compile(r"[A-Za-z0-9_@#$]")


def skeleton(sql, params=None):
    """Replaces literals (strings, NULL) and bound parameters by "?"; returns (skeleton, values).

    params maps parameter names (folded, with "@") to values. Comments are dropped,
    runs of whitespace become one blank, everything outside literals is case-folded.
    """
    params = params or {}
    out = []
    values = []
    i = 0
    n = len(sql)
    while i < n:
        ch = sql[i]
        if ch in "Nn" and i + 1 < n and sql[i + 1] == "'" and (i == 0 or not _WORD.match(sql[i - 1])):
            i += 1
            continue  # the N of N'...' is part of the literal that follows
        if ch == "'":
            j = i + 1
            text = []
            while True:
                if j >= n:
                    raise SqlError(105, "Unclosed quotation mark after the character string '%s'."
                                   % "".join(text))
                if sql[j] == "'":
                    if j + 1 < n and sql[j + 1] == "'":
                        text.append("'")
                        j += 2
                        continue
                    break
                text.append(sql[j])
                j += 1
            values.append("".join(text))
            out.append("?")
            i = j + 1
            continue
        if ch == "-" and sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
            continue
        if ch == "/" and sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        if ch == "@":
            m = re.compile(r"@[A-Za-z0-9_@#$]*").match(sql, i)
            name = m.group(0)
            if fold(name) in params:
                values.append(params[fold(name)])
                out.append("?")
            else:
                out.append(name.casefold())
            i = m.end()
            continue
        if ch in "Nn" and sql[i:i + 4].lower() == "null" and (i == 0 or not _WORD.match(sql[i - 1])) \
                and (i + 4 == n or not _WORD.match(sql[i + 4])):
            values.append(None)  # a NULL literal is a value like any other
            out.append("?")
            i += 4
            continue
        if ch.isspace():
            if out and out[-1] != " ":
                out.append(" ")
            i += 1
            continue
        out.append(ch.casefold())
        i += 1
    return "".join(out).strip(), values


def _spaced(sql):
    """Skeleton of a fixed text with :name markers, whitespace around punctuation removed."""
    return _tight(skeleton(re.sub(r":[A-Za-z_]\w*", "?", sql))[0])


def _tight(s):
    """Drops blanks next to punctuation so "VALUES(?, 1" and "values( ?,1" compare equal."""
    return re.sub(r"\s*([(),=*<>.\[\]])\s*", r"\1", s)


UA_SETUP_SKELETON = _spaced(UA_SETUP_BATCH)

_EXEC = re.compile(r"^(?:exec(?:ute)?\s+)?(?:@\w+\s*=\s*)?((?:\[[^\]]+\]|[\w#$]+)(?:\.(?:\[[^\]]+\]|[\w#$]+))*)\s*(.*?);?$",
                   re.S)


def proc_name(qualified):
    """Last part of a possibly bracketed, schema-qualified procedure name."""
    return qualified.split(".")[-1].strip("[]")


def parse_call_args(text, values):
    """Arguments of "proc a, @x = b": [(folded name or None, value)] from a skeleton tail."""
    args = []
    text = text.strip()
    if not text:
        return args
    queue = list(values)
    for part in text.split(","):
        part = part.strip()
        name = None
        m = re.match(r"^(@\w+)\s*=\s*(.*)$", part)
        if m:
            name, part = m.group(1), m.group(2).strip()
        if part.endswith(" output") or part.endswith(" out"):
            part = part.rsplit(" ", 1)[0].strip()
        if part == "?":
            value = queue.pop(0)
        elif part == "null":
            value = None
        elif re.fullmatch(r"[-+]?\d+", part):
            value = int(part)
        elif re.fullmatch(r"[\w]+", part):
            value = part  # SQL Server takes a bare word as a string argument
        else:
            raise SqlError(102, "Incorrect syntax near '%s'." % part)
        args.append((name, value))
    return args


def bind_args(proc, args, names):
    """Maps named and positional arguments onto the procedure's parameter names."""
    bound = {}
    for i, (name, value) in enumerate(args):
        if name is None:
            if i >= len(names):
                raise SqlError(8144, "Procedure or function %s has too many arguments specified."
                               % proc)
            bound[names[i]] = value
        elif name in names:
            bound[name] = value
        else:
            raise SqlError(8145, "%s is not a parameter for procedure %s." % (name, proc))
    return bound


# ----------------------------------------------------------------------------- state

class Database:
    def __init__(self, name, users=None, ua_setup=None, barcodes=None, ua_setup_table=True,
                 barcode_procedure=True, barcode_error_after_rows=None,
                 barcode_no_result_set=False):
        self.name = name
        # {"number": n, "message": text}: the procedure raises that error after its rows.
        self.barcode_error_after_rows = barcode_error_after_rows
        # The procedure does its work but sends no result set at all.
        self.barcode_no_result_set = bool(barcode_no_result_set)
        self.users = None if users is None else {fold(u) for u in users}
        self.ua_setup_table = ua_setup_table
        self.barcode_procedure = barcode_procedure
        self.ua_setup = []
        for row in ua_setup or []:
            self.ua_setup.append({c: row.get(c, 1 if c == "nValue" else None)
                                  for c in UA_SETUP_COLUMNS})
        self.barcodes = [{"table": b["table"], "barcode": b["barcode"]} for b in barcodes or []]

    def allows(self, login):
        return self.users is None or fold(login) in self.users

    def dump(self):
        return {"users": None if self.users is None else sorted(self.users),
                "ua_setup_table": self.ua_setup_table,
                "barcode_procedure": self.barcode_procedure,
                "barcode_error_after_rows": self.barcode_error_after_rows,
                "barcode_no_result_set": self.barcode_no_result_set,
                "ua_setup": [dict(r) for r in self.ua_setup],
                "barcodes": [dict(b) for b in self.barcodes]}


class Login:
    def __init__(self, name, password, delay_ms=0, refuse=False):
        self.name = name
        self.password = password
        self.delay_ms = delay_ms
        self.refuse = refuse


class Engine:
    """One SQL Server instance: its logins, databases and what the tests want to read back."""

    def __init__(self, server_name="KESTROVA-TEST"):
        self.server_name = server_name
        self.reset()

    # --- state

    def reset(self):
        self.logins = {}
        self.databases = {fold(DEFAULT_DATABASE): Database(DEFAULT_DATABASE, ua_setup_table=False,
                                                           barcode_procedure=False)}
        self.login_delay_ms = 0
        self.sp_password_refusal = None   # (number, text) while sp_password is refused
        self.sp_password_grace = 0        # calls still accepted before the refusal applies
        self.sp_password_calls = 0
        self.sp_password_drop = None      # calls still answered before one is dropped
        self.sp_password_dropped = 0      # calls applied whose connection was then cut
        self.logins_refused_next = 0      # logins still to be refused, whatever they send
        self.sp_password_drop_refusals = 0  # logins refused after the dropped call
        self.sp_password_delay_ms = 0     # a request naming sp_password waits this long first
        self.stall_after_sp_password = None  # stall mode that the next change switches on
        self.stall_now = None             # stall mode switched on by a change
        self.login_log = []
        self.statement_log = []
        self.prepared = {}
        self.next_handle = 1

    def add_login(self, name, password, delay_ms=0, refuse=False):
        self.logins[fold(name)] = Login(name, password, delay_ms, refuse)

    def add_database(self, name, **kwargs):
        self.databases[fold(name)] = Database(name, **kwargs)

    def login(self, name):
        return self.logins.get(fold(name))

    def database(self, name):
        return self.databases.get(fold(name))

    def seed(self, doc):
        """Replaces the whole state by the document described in README.md."""
        self.reset()
        self.merge(doc)

    def merge(self, doc):
        for name, options in (doc.get("logins") or {}).items():
            if isinstance(options, dict):
                self.add_login(name, options["password"], options.get("delay_ms", 0),
                               options.get("refuse", False))
            else:
                self.add_login(name, options)
        for name, options in (doc.get("databases") or {}).items():
            options = dict(options or {})
            for user, password in (options.pop("logins", None) or {}).items():
                self.add_login(user, password)
                options.setdefault("users", [])
                options["users"] = list(options["users"]) + [user]
            self.add_database(name, **options)
        if "login_delay_ms" in doc:
            self.login_delay_ms = int(doc["login_delay_ms"])

    def dump(self):
        app_names = {}
        for entry in self.login_log:
            if entry["accepted"]:
                app_names.setdefault(entry["user"], []).append(entry["app"])
        return {
            "logins": {l.name: {"password": l.password, "delay_ms": l.delay_ms,
                                "refuse": l.refuse} for l in self.logins.values()},
            "databases": {d.name: d.dump() for d in self.databases.values()},
            "pid": os.getpid(),
            "login_delay_ms": self.login_delay_ms,
            "sp_password_refused": self.sp_password_refusal is not None,
            "sp_password_calls": self.sp_password_calls,
            "sp_password_dropped": self.sp_password_dropped,
            "app_names": app_names,
            "login_log": [dict(e) for e in self.login_log],
            "statements": [dict(s) for s in self.statement_log],
        }

    # --- login

    def login_delay(self, user):
        login = self.login(user)
        if login is not None and login.delay_ms:
            return login.delay_ms
        return self.login_delay_ms

    def log_abandoned_login(self, request):
        self.login_log.append({"user": request["user"], "app": request["app"],
                               "database": request["database"], "host": request["host"],
                               "accepted": False, "abandoned": True})

    def check_login(self, request):
        """Returns (database name, None) or (None, [SqlError...]) for a LOGIN7 request."""
        user = request["user"]
        login = self.login(user)
        entry = {"user": login.name if login else user, "app": request["app"],
                 "database": request["database"], "host": request["host"],
                 "tds_version": tp.VERSION_NAMES.get(request["tds_version"],
                                                     "0x%08X" % request["tds_version"]),
                 "accepted": False}
        self.login_log.append(entry)
        failed = SqlError(18456, "Login failed for user '%s'." % user, severity=14, state=1)
        refused_now = self.logins_refused_next > 0
        if refused_now:
            self.logins_refused_next -= 1
        if refused_now or login is None or login.refuse or login.password != request["password"]:
            entry["error"] = 18456
            return None, [failed]
        db = self.database(request["database"] or DEFAULT_DATABASE)
        if db is None or not db.allows(user):
            entry["error"] = 4060
            return None, [SqlError(4060, 'Cannot open database "%s" requested by the login. '
                                   "The login failed." % request["database"], severity=11,
                                   state=1), failed]
        entry["accepted"] = True
        return db.name, None

    # --- statements

    def run_batch(self, session, sql):
        self._log(session, "batch", sql, [])
        return self._run(session, sql, {})

    def run_rpc(self, session, name, params):
        """Runs one RPC call; returns a Result. Parameters as parsed by tds_protocol."""
        key = fold(proc_name(name))
        values = [p["value"] for p in params]
        if key == "sp_executesql":
            stmt, decl = _param(params, 0), _param(params, 1)
            self._log(session, "rpc:sp_executesql", stmt, values[2:])
            return self._run(session, stmt, _bind_decl(decl, params[2:]))
        if key == "sp_prepexec":
            decl, stmt = _param(params, 1), _param(params, 2)
            handle = self._prepare(stmt, decl)
            self._log(session, "rpc:sp_prepexec", stmt, values[3:])
            result = self._run(session, stmt, _bind_decl(decl, params[3:]))
            result.outputs.append((0, params[0]["name"], handle))
            return result
        if key == "sp_prepare":
            decl, stmt = _param(params, 1), _param(params, 2)
            handle = self._prepare(stmt, decl)
            self._log(session, "rpc:sp_prepare", stmt, [])
            result = Result()
            result.outputs.append((0, params[0]["name"], handle))
            return result
        if key == "sp_execute":
            handle = _param(params, 0)
            if handle not in self.prepared:
                raise SqlError(8179, "Could not find prepared statement with handle %s." % handle)
            stmt, decl = self.prepared[handle]
            self._log(session, "rpc:sp_execute", stmt, values[1:])
            return self._run(session, stmt, _bind_decl(decl, params[1:]))
        if key == "sp_unprepare":
            self._log(session, "rpc:sp_unprepare", "", values)
            self.prepared.pop(_param(params, 0), None)
            return Result()
        # A procedure called by name: its parameters are its arguments.
        self._log(session, "rpc:" + name, "", values)
        args = [(fold(p["name"]) or None, p["value"]) for p in params]
        return self._call(session, name, args)

    def _prepare(self, stmt, decl):
        handle = self.next_handle
        self.next_handle += 1
        self.prepared[handle] = (stmt, decl)
        return handle

    def _log(self, session, kind, text, params):
        self.statement_log.append({"login": session.user, "database": session.database,
                                   "kind": kind, "text": text,
                                   "params": [_jsonable(v) for v in params]})

    def _run(self, session, sql, params):
        skel, values = skeleton(sql, params)
        skel = skel.rstrip(";").strip()
        tight = _tight(skel)
        if not skel:
            return Result()
        if tight == UA_SETUP_SKELETON:
            return self._ua_setup(session, values)
        if re.match(r"^(set|declare)\b", skel):
            return Result(curcmd=tp.CMD_SET)
        if re.match(r"^(begin tran|commit|rollback|if @@trancount>0 (commit|rollback))", tight):
            return Result()
        m = re.match(r"^use\s+\[?([^\]]+?)\]?$", skel)
        if m:
            return self._use(session, sql.strip().rstrip(";").strip()[3:].strip().strip("[]"))
        if skel.startswith("select "):
            return self._select(session, skel[7:], values)
        m = _EXEC.match(skel)
        if m and (skel.startswith("exec") or "." in m.group(1) or "@" in m.group(2)
                  or m.group(2) == "" or m.group(1).startswith("sp_")):
            return self._call(session, m.group(1), parse_call_args(m.group(2), values))
        word = skel.split(" ")[0] if skel else ""
        raise SqlError(102, "Incorrect syntax near '%s'." % word, severity=15)

    def _call(self, session, qualified, args):
        key = fold(proc_name(qualified))
        if key == "sp_password":
            return self._sp_password(session, args)
        db = self.database(session.database)
        if key == fold(BARCODE_PROCEDURE) and db.barcode_procedure:
            return self._barcodes(db, args, session)
        raise SqlError(2812, "Could not find stored procedure '%s'."
                       % ".".join(p.strip("[]") for p in qualified.split(".")), state=62)

    def _use(self, session, name):
        db = self.database(name)
        if db is None or not db.allows(session.user):
            raise SqlError(911, "Database '%s' does not exist. Make sure that the name is "
                           "entered correctly." % name, state=1)
        session.database = db.name
        return Result(new_database=db.name)

    _SELECT_VALUES = {
        "@@spid": lambda s, e: ("int", s.spid),
        "@@trancount": lambda s, e: ("int", 0),
        "@@textsize": lambda s, e: ("int", 2147483647),
        "@@max_precision": lambda s, e: ("int", 38),
        "@@version": lambda s, e: ("nvarchar", "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 "
                                   "(X64) (Kestrova TDS test server)"),
        "@@servername": lambda s, e: ("nvarchar", e.server_name),
        "@@language": lambda s, e: ("nvarchar", "us_english"),
        "db_name()": lambda s, e: ("nvarchar", s.database),
        "user_name()": lambda s, e: ("nvarchar", "dbo"),
        "suser_sname()": lambda s, e: ("nvarchar", s.user),
        "system_user": lambda s, e: ("nvarchar", s.user),
        "app_name()": lambda s, e: ("nvarchar", s.app),
    }

    def _select(self, session, columns_text, values):
        """Answers "select @@spid, db_name()" and the like; no tables."""
        columns, row = [], []
        for part in _tight(columns_text).split(","):
            m = re.match(r"^(.+?)(?:\s+as\s+(\w+))?$", part.strip())
            expr = m.group(1).replace(" ", "")
            if expr == "?" and values:
                kind, value = "nvarchar", values.pop(0)
            elif re.fullmatch(r"-?\d+", expr):
                kind, value = "int", int(expr)
            elif expr in self._SELECT_VALUES:
                kind, value = self._SELECT_VALUES[expr](session, self)
            else:
                raise SqlError(208, "Invalid object name '%s'." % expr, state=1)
            columns.append(tp.Column(m.group(2) or "", kind))
            row.append(value)
        return Result(columns=columns, rows=[row], curcmd=tp.CMD_SELECT, rowcount=1)

    # --- the warehouse statements

    def _ua_setup(self, session, values):
        """The publish batch: insert the cType row when missing, otherwise update it."""
        db = self.database(session.database)
        if not db.ua_setup_table:
            raise SqlError(208, "Invalid object name 'UA_Setup'.")
        key, ins_type, ins_descr, ins_v1, ins_v2, up_descr, up_v1, up_v2, up_key = values
        if not any(same_text(r["cType"], key) for r in db.ua_setup):
            db.ua_setup.append({"cType": ins_type, "nValue": 1, "cDescript": ins_descr,
                                "Value1": ins_v1, "Value2": ins_v2})
            return Result(curcmd=tp.CMD_INSERT, rowcount=1)
        count = 0
        for r in db.ua_setup:
            if same_text(r["cType"], up_key):
                r.update({"cDescript": up_descr, "Value1": up_v1, "Value2": up_v2})
                count += 1
        return Result(curcmd=tp.CMD_UPDATE, rowcount=count)

    def _sp_password(self, session, args):
        self.sp_password_calls += 1
        bound = bind_args("sp_password", args, ["@old", "@new", "@loginame"])
        if "@new" not in bound:
            raise SqlError(201, "Procedure or function 'sp_password' expects parameter '@new', "
                           "which was not supplied.", proc="sp_password")
        target = bound.get("@loginame") or session.user
        login = self.login(target)
        if self.sp_password_refusal is not None:
            if self.sp_password_grace > 0:
                self.sp_password_grace -= 1
            else:
                number, text = self.sp_password_refusal
                raise SqlError(number, text.replace("%s", target), proc="sp_password")
        if login is None or (bound.get("@old") is not None and bound["@old"] != login.password):
            raise SqlError(15151, "Cannot alter the login '%s', because it does not exist or "
                           "you do not have permission." % target, proc="sp_password")
        login.password = "" if bound["@new"] is None else str(bound["@new"])
        if self.stall_after_sp_password:
            self.stall_now = self.stall_after_sp_password
            self.stall_after_sp_password = None
        if self.sp_password_drop is not None:
            if self.sp_password_drop > 0:
                self.sp_password_drop -= 1
            else:
                # The change stays made; the client never learns of it (a lost reply).
                self.sp_password_drop = None
                self.sp_password_dropped += 1
                self.logins_refused_next = self.sp_password_drop_refusals
                self.sp_password_drop_refusals = 0
                raise ConnectionDropped("sp_password applied, connection dropped")
        return Result(procedure=True)

    def _barcodes(self, db, args, session):
        bound = bind_args(BARCODE_PROCEDURE, args, ["@do_update"])
        if "@do_update" not in bound:
            raise SqlError(201, "Procedure or function '%s' expects parameter '@do_update', "
                           "which was not supplied." % BARCODE_PROCEDURE, proc=BARCODE_PROCEDURE)
        do_update = bool(int(bound["@do_update"] or 0))
        rows = []
        for b in db.barcodes:
            fixed = strip_invisible(b["barcode"])
            if fixed != b["barcode"]:
                rows.append([b["table"], b["barcode"], fixed])
                if do_update:
                    b["barcode"] = fixed
        if db.barcode_no_result_set:
            return Result(procedure=True)
        columns = [tp.Column("TableName"), tp.Column("Tiaoma"), tp.Column("NewTiaoma")]
        if db.barcode_error_after_rows:
            return self._rows_then_error(columns, rows, db.barcode_error_after_rows, session)
        return Result(columns=columns, rows=rows, curcmd=tp.CMD_SELECT, rowcount=len(rows),
                      procedure=True)

    def _rows_then_error(self, columns, rows, error, session):
        """A procedure that selects its rows and then raises an error (RAISERROR), as
        SQL Server sends it: the rows, their DONEINPROC, the ERROR token, then the
        DONEINPROC of the failed statement, the return status and DONEPROC.

        A Result has no place for an error after its rows, so the first DONEINPROC and the
        ERROR ride behind the rows' last value (behind the column metadata when there is
        no row); the server adds the second DONEINPROC and the rest as for any procedure."""
        v = session.tds_version
        tail = tp.done(tp.DONE_MORE | tp.DONE_COUNT, tp.CMD_SELECT, len(rows), v, 0xFF)
        tail += tp.error(int(error.get("number", 50000)), int(error.get("state", 1)),
                         int(error.get("severity", 16)), str(error.get("message", "")),
                         self.server_name, v, BARCODE_PROCEDURE)
        last = _TailColumn(columns[-1].name, tail, after_metadata=not rows)
        if rows:
            rows = [list(r) for r in rows]
            rows[-1][-1] = _Tail(rows[-1][-1])
        return Result(columns=columns[:-1] + [last], rows=rows, procedure=True)


class _Tail:
    """The value that the tokens of a _TailColumn follow."""

    def __init__(self, value):
        self.value = value


class _TailColumn(tp.Column):
    """An nvarchar column whose marked value (or, with after_metadata, whose metadata) is
    followed by extra tokens: see Engine._rows_then_error."""

    def __init__(self, name, tail, after_metadata):
        super().__init__(name)
        self.tail = tail
        self.after_metadata = after_metadata

    def metadata(self, tds_version):
        out = super().metadata(tds_version)
        return out + self.tail if self.after_metadata else out

    def value(self, v):
        if isinstance(v, _Tail):
            return super().value(v.value) + self.tail
        return super().value(v)


class Result:
    """What one statement produced, before it is turned into tokens."""

    def __init__(self, columns=None, rows=None, curcmd=0, rowcount=None, procedure=False,
                 new_database=None):
        self.columns = columns
        self.rows = rows or []
        self.curcmd = curcmd
        self.rowcount = rowcount
        self.procedure = procedure
        self.new_database = new_database
        self.outputs = []  # (ordinal, name, int value) of output parameters


def _param(params, index):
    if index >= len(params):
        raise SqlError(8144, "Procedure or function has too many arguments specified.")
    return params[index]["value"]


def _bind_decl(decl, params):
    """Maps the values of an sp_executesql-style call onto the names in its declaration."""
    names = []
    depth = 0
    current = ""
    for ch in decl or "":
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            names.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        names.append(current)
    names = [fold(n.strip().split()[0]) for n in names if n.strip()]
    bound = {}
    for i, p in enumerate(params):
        name = fold(p["name"]) if p["name"] else (names[i] if i < len(names) else None)
        if name:
            bound[name] = p["value"]
    for name in names:
        if name not in bound:
            raise SqlError(8178, "The parameterized query '(%s' expects the parameter '%s', "
                           "which was not supplied." % (decl[:80], name))
    return bound


def _jsonable(v):
    if isinstance(v, (bytes, bytearray)):
        return v.hex()
    if v is None or isinstance(v, (str, int, float, bool)):
        return v
    return str(v)
