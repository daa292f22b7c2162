// The connection-independent part of the database layer: parameters, transactions, the
// connection's life cycle and the query.
#include "sqldb_ex.h"

#include "sqldb_cursor.h"

#include <QIODevice>

#include <algorithm>
#include <charconv>
#include <memory>

namespace {

// Turns SQL with named parameters into text with "?" placeholders and runs it through a TSQLCursor
// that the connection type supplies. A run passes from TSQLQuery::Execute to the transaction,
// which is started if needed, then to the cursor, and TField reads the current row from that
// cursor. Connections, queries and transactions hold plain pointers to each other, so attaching
// and detaching must stay paired. The owner given to a constructor decides who frees an object
// left over, while the database it works on may be another connection. Closing a connection ends
// its transactions and drops its queries' cursors first.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Erasing a pointer that is not in the list does nothing, so callers may detach without checking
// first.
template <class T>
void EraseValue(std::vector<T*>& list, T* value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// ---- statement parsing -----------------------------------------------------------------

TParsedSQL ParseSQLParams(const QString& sql, bool backslashEscapes) {
    // Example: "SELECT :a, :B, :A" gives the text "SELECT ?, ?, ?", Names {a, B}, Positions {0, 1,
    // 0} and Offsets {7, 10, 13}. Names holds each distinct name once, the other two have one
    // entry per placeholder.
    TParsedSQL result;
    const QByteArray bytes = sql.toUtf8();
    const char* s = bytes.constData();
    const qsizetype n = bytes.size();
    std::string& out = result.Text;
    out.reserve(std::size_t(n));

    qsizetype i = 0;
    // Copies a quoted part unchanged, so that a colon inside it is not taken for a parameter. An
    // unclosed quote runs to the end of the text.
    auto copyQuoted = [&](char close, bool escapes) {
        // s[i] is the opening quote.
        out.push_back(s[i++]);
        while (i < n) {
            const char c = s[i];
            // The escaped character is copied together with its backslash, so the quote in \' does
            // not end the string. Without escapes a backslash is an ordinary character.
            if (escapes && c == '\\' && i + 1 < n) {
                out.push_back(c);
                out.push_back(s[i + 1]);
                i += 2;
                continue;
            }
            out.push_back(c);
            ++i;
            if (c == close) {
                if (i < n && s[i] == close) {  // a doubled closing quote stays inside
                    out.push_back(s[i++]);
                    continue;
                }
                return;
            }
        }
    };

    // Quotes and comments are tested before the colon, because a ":name" inside them must stay
    // text. With backslashEscapes on, "--" opens a comment only before a blank, a control
    // character or the end, so "5--:n" still has a parameter.
    while (i < n) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            copyQuoted(c, backslashEscapes);
        } else if (c == '`') {
            copyQuoted('`', false);
        } else if (c == '[') {
            copyQuoted(']', false);
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-' &&
                   (!backslashEscapes || i + 2 >= n ||
                    static_cast<unsigned char>(s[i + 2]) <= ' ')) {
            while (i < n && s[i] != '\n') out.push_back(s[i++]);
        } else if (c == '#' && backslashEscapes) {
            while (i < n && s[i] != '\n') out.push_back(s[i++]);
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            out.append("/*");
            i += 2;
            while (i < n && !(s[i] == '*' && i + 1 < n && s[i + 1] == '/')) out.push_back(s[i++]);
            if (i < n) {
                out.append("*/");
                i += 2;
            }
        } else if (c == ':' && i + 1 < n && s[i + 1] == ':') {
            // The double colon is consumed as a pair. Taken singly, the second colon of "x::int"
            // would start a parameter named "int".
            out.append("::");
            i += 2;
        } else if (c == ':' && i + 1 < n && IsNameChar(s[i + 1])) {
            qsizetype j = i + 1;
            while (j < n && IsNameChar(s[j])) ++j;
            // IsNameChar accepts ASCII only, so Latin-1 decoding is exact, and a byte of a
            // multi-byte UTF-8 character ends the name.
            const QString name = QString::fromLatin1(s + i + 1, j - i - 1);
            int index = -1;
            for (std::size_t k = 0; k < result.Names.size(); ++k) {
                if (result.Names[k].compare(name, Qt::CaseInsensitive) == 0) {
                    index = int(k);
                    break;
                }
            }
            if (index < 0) {
                index = int(result.Names.size());
                result.Names.push_back(name);
            }
            result.Positions.push_back(index);
            // The offset is taken before the "?" is added, so it is the byte position of that very
            // character in the output text.
            result.Offsets.push_back(out.size());
            out.push_back('?');
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return result;
}

// ---- parameters ------------------------------------------------------------------------

void TParam::SetString(const QString& value) {
    // An empty string stays a String value of length zero; only Clear makes the parameter NULL.
    const QByteArray utf8 = value.toUtf8();
    FData.assign(utf8.constData(), std::size_t(utf8.size()));
    FKind = TKind::String;
}

void TParam::SetInteger(std::int64_t value) {
    FInteger = value;
    FData.clear();
    FKind = TKind::Integer;
}

void TParam::SetBlobData(const void* data, std::size_t size) {
    // The size is given explicitly, so zero bytes within the data are kept.
    FData.assign(static_cast<const char*>(data), size);
    FKind = TKind::Bytes;
}

void TParam::Clear() {
    FData.clear();
    FInteger = 0;
    FKind = TKind::Null;
}

// ---- transactions ----------------------------------------------------------------------

TSQLTransaction::TSQLTransaction(TSQLConnection* owner) : FOwner(owner) {
    if (owner) owner->AttachTransaction(this);
}

TSQLTransaction::~TSQLTransaction() {
    // Destructors must not throw, so a failed rollback is swallowed here. With the connection
    // already closed there is nothing to send.
    if (FActive && FDatabase && FDatabase->Connected()) {
        try {
            Rollback();
        } catch (...) {
        }
    }
    if (FDatabase) {
        // The connection would otherwise keep a dangling pointer as its current transaction.
        if (FDatabase->FTransaction == this) FDatabase->FTransaction = nullptr;
        FDatabase->DetachTransaction(this);
    }
    if (FOwner && FOwner != FDatabase) FOwner->DetachTransaction(this);
}

void TSQLTransaction::SetDatabase(TSQLConnection* database) {
    if (database == FDatabase) return;
    // The open transaction exists on the old connection, and a later Commit would go to the new
    // one.
    if (FActive)
        throw EDatabaseError(QStringLiteral("Cannot change the database of an active transaction"));
    if (FDatabase) {
        if (FDatabase->FTransaction == this) FDatabase->FTransaction = nullptr;
        // The owner keeps the transaction in its list even when it works elsewhere, because the
        // owner's destructor frees what is still listed.
        if (FDatabase != FOwner) FDatabase->DetachTransaction(this);
    }
    FDatabase = database;
    if (FDatabase && FDatabase != FOwner) FDatabase->AttachTransaction(this);
}

void TSQLTransaction::StartTransaction() {
    if (FActive) throw EDatabaseError(QStringLiteral("Transaction already active"));
    if (!FDatabase) throw EDatabaseError(QStringLiteral("Transaction has no database"));
    FDatabase->CheckConnected();
    FDatabase->StartDBTransaction();
    // Set only after the connection has started the transaction, so a failed start leaves this
    // object inactive and able to try again.
    FActive = true;
}

void TSQLTransaction::Commit() {
    if (!FActive) return;
    // Open result sets are closed before the commit is sent; their statements stay prepared.
    FDatabase->CloseQueryResults();
    FDatabase->Log(detCommit, QStringLiteral("Commit"));
    FDatabase->CommitDB();
    // Reached only if CommitDB succeeds. After a failed commit the transaction still counts as
    // active, which lets RollbackConnQuietly roll it back.
    FActive = false;
}

void TSQLTransaction::CommitRetaining() {
    // If the commit throws, no new transaction is started. If none was active, Commit does nothing
    // and one is started all the same.
    Commit();
    StartTransaction();
}

void TSQLTransaction::Rollback() {
    if (!FActive) return;
    // Cleared first, unlike in Commit: a rollback that fails is not tried again by the destructor
    // or by RollbackConnQuietly.
    FActive = false;
    // An error the open statements still had to report changes nothing of a rollback.
    try {
        FDatabase->CloseQueryResults();
    } catch (const EDatabaseError&) {
    }
    FDatabase->Log(detRollBack, QStringLiteral("Rollback"));
    FDatabase->RollbackDB();
}

void TSQLTransaction::RollbackRetaining() {
    Rollback();
    StartTransaction();
}

void TSQLTransaction::EndTransaction() {
    // The retaining actions end the transaction like their plain counterparts; no new one is
    // started here.
    switch (Action) {
        case caCommit:
        case caCommitRetaining:
            Commit();
            break;
        case caNone:
        case caRollback:
        case caRollbackRetaining:
            Rollback();
            break;
    }
}

TFakeTransaction::~TFakeTransaction() {
    // Must be cleared here, because the base destructor runs next and would send a real rollback
    // for an active transaction.
    FActive = false;
}
// Commit and Rollback both just clear the flag. Nothing is sent to the server, so a real
// transaction on the same connection goes on undisturbed.
void TFakeTransaction::Commit() {
    EndTransaction();
}
void TFakeTransaction::CommitRetaining() {}
void TFakeTransaction::Rollback() {
    EndTransaction();
}
void TFakeTransaction::RollbackRetaining() {}
void TFakeTransaction::EndTransaction() {
    FActive = false;
}
void TFakeTransaction::StartTransaction() {
    // CheckCanRun gets here through the query and then finds an active transaction, without any
    // start being sent to the connection.
    FActive = true;
}

// ---- connections -----------------------------------------------------------------------

TSQLConnection::TSQLConnection() = default;

TSQLConnection::~TSQLConnection() {
    // The connection type has closed the connection in its own destructor.
    FDestroying = true;
    const auto queries = FQueries;
    for (TSQLQuery* q : queries) {
        if (q->FOwner == this) {
            // A query left to its connection goes with it (a safety net: creators free theirs).
            std::unique_ptr<TSQLQuery> owned(q);
        } else {
            // Queries owned elsewhere outlive this connection. With the pointers cleared, their
            // destructors do not touch it, and running them reports a missing database.
            q->FDatabase = nullptr;
            q->FTransaction = nullptr;
        }
    }
    const auto transactions = FTransactions;
    for (TSQLTransaction* t : transactions) {
        if (t->FOwner == this) {
            std::unique_ptr<TSQLTransaction> owned(t);
        } else {
            t->FDatabase = nullptr;
        }
    }
}

int TSQLConnection::Port() const {
    return ParamValue(QStringLiteral("Port")).toInt();
}

void TSQLConnection::SetPort(int port) {
    // Zero or a negative port removes the entry, after which Port() returns 0.
    SetParamValue(QStringLiteral("Port"), port > 0 ? QString::number(port) : QString());
}

QString TSQLConnection::ParamValue(const QString& name) const {
    for (const QString& line : Params) {
        // Only the first "=" separates, so "Password=a=b" gives "a=b". The name is compared
        // without surrounding blanks or case, the value is returned as written.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (QStringView(line).left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return {};
}

void TSQLConnection::SetParamValue(const QString& name, const QString& value) {
    for (qsizetype i = 0; i < Params.size(); ++i) {
        const QString& line = Params[i];
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        if (QStringView(line).left(eq).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            // An empty value deletes the line instead of storing "name="; ParamValue returns an
            // empty string in both cases.
            if (value.isEmpty()) {
                Params.removeAt(i);
            } else {
                Params[i] = name + QLatin1Char('=') + value;
            }
            return;
        }
    }
    if (!value.isEmpty()) Params.append(name + QLatin1Char('=') + value);
}

void TSQLConnection::SetConnected(bool value) {
    if (value) {
        Open();
    } else {
        Close();
    }
}

void TSQLConnection::Open() {
    if (FConnected) return;
    DoInternalConnect();
    // Set before the handler is called, because queries run from AfterConnect go through
    // CheckConnected.
    FConnected = true;
    if (AfterConnect) AfterConnect(this);
}

void TSQLConnection::Close(bool forceClose) {
    if (!FConnected) return;
    if (BeforeDisconnect) {
        // In a normal close an exception from the handler stops the close with everything still
        // open. A forced close goes on regardless.
        if (forceClose) {
            try {
                BeforeDisconnect(this);
            } catch (...) {
            }
        } else {
            BeforeDisconnect(this);
        }
    }
    for (TSQLTransaction* t : FTransactions) {
        if (!t->FActive || t->FDatabase != this) continue;
        // A forced close sends no rollback, since the connection may be dead; the transaction is
        // only marked as ended.
        if (forceClose) {
            t->FActive = false;
            continue;
        }
        try {
            t->Rollback();
        } catch (...) {
            // The connection goes away anyway, and the server drops the transaction with it.
        }
    }
    // The cursors are released while the connection still exists. The queries stay attached and
    // prepare again on their next run.
    for (TSQLQuery* q : FQueries) {
        if (q->FDatabase == this) q->ConnectionClosing();
    }
    // A failed normal close leaves the connection open, so that a forced close can follow.
    DoInternalDisconnect(forceClose);
    FConnected = false;
}

void TSQLConnection::CloseSafely() noexcept {
    try {
        Close();
    } catch (...) {
        // The normal close may have stopped in BeforeDisconnect or while disconnecting, so the
        // connection can still be open. If it is not, the forced close returns at once.
        try {
            Close(true);
        } catch (...) {
        }
    }
}

void TSQLConnection::SetTransaction(TSQLTransaction* transaction) {
    FTransaction = transaction;
    // A transaction that already has a database keeps it; only an unbound one is tied to this
    // connection.
    if (transaction && !transaction->Database()) transaction->SetDatabase(this);
}

void TSQLConnection::StartTransaction() {
    if (!FTransaction) throw EDatabaseError(QStringLiteral("Transaction of connection not set"));
    FTransaction->StartTransaction();
}

// Example: code 1205 with state 40001 counts as the server's answer, the same code with state
// HYT00 does not.
bool EDatabaseError::IsServerAnswer() const {
    // FreeTDS numbers its own messages from 20000 ("Unexpected EOF from the server" is
    // 20017, with the warning state 01000); the server's errors are below.
    if (Code <= 0 || (Code >= 20000 && Code < 21000)) return false;
    // A time-out (HYT00, HYT01), an operation cancelled (HY008), a link failure (08xxx) or
    // a warning: the driver's own, whatever number it carries.
    return !(State.startsWith(QLatin1String("HYT")) || State.startsWith(QLatin1String("08")) ||
             State.startsWith(QLatin1String("01")) || State == QLatin1String("HY008"));
}

QString EDatabaseError::UserText() const {
    // The MySQL client library's and server's numbers for the cases a user can act on.
    const char* words = "数据库操作失败";
    switch (Code) {
        case 2002:
        case 2003:
        case 2005:
            words = "无法连接数据库服务器";
            break;
        case 2006:
        case 2013:
            words = "与数据库服务器的连接中断了，请稍后再试";
            break;
        case 1205:
            words = "数据库正忙（等待锁定超时），请稍后再试";
            break;
        case 1213:
            // A deadlock, or on a cluster a conflict with another node's commit: nothing was
            // kept, and the same step a moment later normally succeeds.
            return QString::fromUtf8(kDatabaseBusyText);
        default:
            break;
    }
    // Codes without words of their own get the general text, and the original message follows so
    // that the cause is not lost.
    return QString::fromUtf8(words) + QStringLiteral("：") + Message;
}

std::unique_ptr<TSQLConnection> TSQLConnection::NewSibling() const {
    // The default for connection types that do not override it.
    throw EDatabaseError(QStringLiteral("This connection type cannot open a second connection"));
}

void TSQLConnection::Log(TDBEventType eventType, const QString& message) {
    if (LogEnabled(eventType)) OnLog(this, eventType, message);
}

void TSQLConnection::CheckConnected() const {
    if (!FConnected) throw EDatabaseError(QStringLiteral("Database not connected"));
}

void TSQLConnection::AttachQuery(TSQLQuery* query) {
    // NewQuery attaches the same query twice, in the constructor and in SetDatabase, so duplicates
    // must be ignored.
    if (std::find(FQueries.begin(), FQueries.end(), query) == FQueries.end())
        FQueries.push_back(query);
}

void TSQLConnection::DetachQuery(TSQLQuery* query) {
    if (!FDestroying) EraseValue(FQueries, query);
}

void TSQLConnection::AttachTransaction(TSQLTransaction* transaction) {
    if (std::find(FTransactions.begin(), FTransactions.end(), transaction) == FTransactions.end())
        FTransactions.push_back(transaction);
}

void TSQLConnection::DetachTransaction(TSQLTransaction* transaction) {
    if (!FDestroying) EraseValue(FTransactions, transaction);
}

void TSQLConnection::CloseQueryResults() {
    for (TSQLQuery* q : FQueries) {
        // Only the result set ends. The cursor is kept, so the query can run again without a new
        // Prepare.
        if (q->FDatabase == this && q->FActive) q->CloseResult();
    }
}

// ---- fields ----------------------------------------------------------------------------

bool TField::IsNull() const {
    return !FQuery->FHasRow || FQuery->FCursor->IsNull(FIndex);
}

std::string_view TField::Data() const {
    // NULL and the absence of a current row both give an empty view; a caller who must tell NULL
    // from an empty string asks IsNull.
    if (IsNull()) return {};
    return FQuery->FCursor->Value(FIndex);
}

QString TField::AsString() const {
    const std::string_view v = Data();
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

QByteArray TField::AsBytes() const {
    const std::string_view v = Data();
    return QByteArray(v.data(), qsizetype(v.size()));
}

std::int64_t TField::AsLargeInt() const {
    if (IsNull()) return 0;
    std::string_view v = Data();
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.remove_suffix(1);
    if (v.empty()) return 0;
    std::int64_t value = 0;
    const char* begin = v.data();
    // std::from_chars accepts a minus sign but no plus sign.
    if (*begin == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, v.data() + v.size(), value);
    if (ec == std::errc() && end == v.data() + v.size()) return value;
    // A decimal or floating-point value (SUM over integers is DECIMAL): its integer part.
    bool ok = false;
    // Also reached when the integer overflowed. "42.9" gives 42 and "-3.7" gives -3, as the cast
    // cuts towards zero.
    const double d = QByteArray(v.data(), qsizetype(v.size())).toDouble(&ok);
    // The limits lie just inside the 64-bit range, which keeps the cast defined.
    // "9223372036854775808", one above the maximum, is refused with the error below.
    if (ok && d > -9.2e18 && d < 9.2e18) return std::int64_t(d);
    throw EDatabaseError(QStringLiteral("\"%1\" is not a valid integer value for field \"%2\"")
                             .arg(QString::fromUtf8(v.data(), qsizetype(v.size())), FName));
}

bool TField::AsBoolean() const {
    if (IsNull()) return false;
    const QString s = AsString().trimmed();
    if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        s.compare(QLatin1String("t"), Qt::CaseInsensitive) == 0 ||
        s.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
        return true;
    if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
        s.compare(QLatin1String("f"), Qt::CaseInsensitive) == 0 ||
        s.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0 || s.isEmpty())
        return false;
    // Other text must be a number, or AsLargeInt throws. The integer part decides: "2" is true,
    // "0.5" is false.
    return AsLargeInt() != 0;
}

void TField::SaveToStream(QIODevice& stream) const {
    const std::string_view v = Data();
    std::size_t done = 0;
    while (done < v.size()) {
        // A device may accept only part of the data, so the rest is offered again until all of it
        // is written. A NULL field writes nothing.
        const qint64 n = stream.write(v.data() + done, qint64(v.size() - done));
        if (n <= 0) {
            throw EDatabaseError(QStringLiteral("Could not write field \"%1\" to the stream: %2")
                                     .arg(FName, stream.errorString()));
        }
        done += std::size_t(n);
    }
}

// ---- queries ---------------------------------------------------------------------------

TSQLQuery::TSQLQuery(TSQLConnection* owner) : FOwner(owner) {
    if (owner) owner->AttachQuery(this);
}

TSQLQuery::~TSQLQuery() {
    try {
        CloseResult();
    } catch (...) {
    }
    // The cursor goes before the query detaches, while the connection it was allocated from is
    // still there.
    FCursor.reset();
    if (FDatabase) FDatabase->DetachQuery(this);
    if (FOwner && FOwner != FDatabase) FOwner->DetachQuery(this);
}

void TSQLQuery::SetDatabase(TSQLConnection* database) {
    if (database == FDatabase) return;
    Close();
    Unprepare();
    if (FDatabase && FDatabase != FOwner) FDatabase->DetachQuery(this);
    FDatabase = database;
    if (FDatabase) {
        FDatabase->AttachQuery(this);
        // Replaces a transaction set earlier, so SetTransaction has to come after SetDatabase, as
        // in InOneStatement.
        FTransaction = FDatabase->Transaction();
    }
    // Parsed again because the new connection may treat backslashes in strings differently, which
    // can change what counts as a parameter.
    if (!FSQL.isEmpty()) SetSQL(FSQL);
}

void TSQLQuery::SetSQL(const QString& sql) {
    Close();
    Unprepare();
    FSQL = sql;
    TParsedSQL parsed = ParseSQLParams(sql, FDatabase && FDatabase->BackslashEscapes());
    std::vector<std::unique_ptr<TParam>> params;
    params.reserve(parsed.Names.size());
    for (const QString& name : parsed.Names) {
        std::unique_ptr<TParam> p;
        // A parameter whose name is still in the new text is moved over with its value. Moved
        // entries leave null pointers behind, hence the check of old.
        for (auto& old : FParams) {
            if (old && old->Name().compare(name, Qt::CaseInsensitive) == 0) {
                p = std::move(old);
                break;
            }
        }
        if (!p) p = std::make_unique<TParam>(name);
        params.push_back(std::move(p));
    }
    FParams = std::move(params);
    FPreparedText = std::move(parsed.Text);
    FPositions = std::move(parsed.Positions);
    FOffsets = std::move(parsed.Offsets);
}

TParam* TSQLQuery::FindParam(const QString& name) {
    for (auto& p : FParams) {
        if (p->Name().compare(name, Qt::CaseInsensitive) == 0) return p.get();
    }
    return nullptr;
}

TParam& TSQLQuery::ParamByName(const QString& name) {
    if (TParam* p = FindParam(name)) return *p;
    throw EDatabaseError(QStringLiteral("Parameter \"%1\" not found").arg(name));
}

// Counts distinct names, not placeholders: for "SELECT :a, :B, :A" the valid indexes are 0 and 1.
TParam& TSQLQuery::Params(int index) {
    if (index < 0 || index >= int(FParams.size()))
        throw EDatabaseError(QStringLiteral("Parameter index %1 out of range").arg(index));
    return *FParams[std::size_t(index)];
}

void TSQLQuery::Prepare() {
    // An existing cursor is reused until Unprepare, SetSQL or a closing connection drops it.
    // Direct is therefore read only when a new one is made.
    if (FCursor) return;
    if (!FDatabase) throw EDatabaseError(QStringLiteral("Database not assigned"));
    FDatabase->CheckConnected();
    if (FSQL.trimmed().isEmpty()) throw EDatabaseError(QStringLiteral("No SQL statement"));
    FDatabase->Log(detPrepare, FSQL);
    std::unique_ptr<TSQLCursor> cursor = FDatabase->AllocateCursor();
    TParsedSQL parsed;
    parsed.Text = FPreparedText;
    parsed.Positions = FPositions;
    parsed.Offsets = FOffsets;
    for (auto& p : FParams) parsed.Names.push_back(p->Name());
    if (Direct) {
        cursor->PrepareDirect(parsed);
    } else {
        cursor->Prepare(parsed);
    }
    // Stored only after preparing succeeded; after a failure the next call starts with a fresh
    // cursor.
    FCursor = std::move(cursor);
}

void TSQLQuery::Unprepare() {
    if (FActive) Close();
    FCursor.reset();
}

void TSQLQuery::CheckCanRun() {
    if (!FDatabase) throw EDatabaseError(QStringLiteral("Database not assigned"));
    FDatabase->CheckConnected();
    if (!FTransaction) throw EDatabaseError(QStringLiteral("Transaction not set"));
    if (!FTransaction->Active()) {
        // With stoExplicitStart the caller must have started the transaction; otherwise the first
        // statement starts it implicitly.
        if (FTransaction->Options & stoExplicitStart)
            throw EDatabaseError(QStringLiteral("Transaction not active"));
        FTransaction->StartTransaction();
    }
}

void TSQLQuery::Execute(bool wantResult) {
    CheckCanRun();
    Prepare();
    std::vector<const TParam*> values;
    values.reserve(FPositions.size());
    // One pointer per placeholder, in text order: Positions {0, 1, 0} passes the first parameter,
    // the second, then the first again.
    for (int index : FPositions) values.push_back(FParams[std::size_t(index)].get());

    // Asked beforehand so that the texts are not built for nothing. Strings are logged in full,
    // bytes only by their size.
    if (FDatabase->LogEnabled(detParamValue)) {
        for (auto& p : FParams) {
            QString text;
            switch (p->Kind()) {
                case TParam::TKind::Null:
                    text = QStringLiteral("NULL");
                    break;
                case TParam::TKind::Integer:
                    text = QString::number(p->Integer());
                    break;
                case TParam::TKind::String:
                    text = QString::fromUtf8(p->Data().data(), qsizetype(p->Data().size()));
                    break;
                case TParam::TKind::Bytes:
                    text = QStringLiteral("<%1 bytes>").arg(qulonglong(p->Data().size()));
                    break;
            }
            FDatabase->Log(detParamValue, p->Name() + QStringLiteral(" = ") + text);
        }
    }
    if (FDatabase->LogEnabled(detActualSQL))
        FDatabase->Log(detActualSQL, QString::fromStdString(FPreparedText));
    FDatabase->Log(detExecute, FSQL);

    bool hasResult = false;
    try {
        hasResult = FCursor->Execute(values, wantResult, UniDirectional);
    } catch (const EDatabaseError&) {
        // May close the connection and with it drop FCursor, so nothing after this may use the
        // cursor. It throws nothing itself, and the original error is passed on.
        CloseDeadConnection();
        throw;
    }
    FRowsAffected = FCursor->RowsAffected();
    if (!wantResult) return;
    if (!hasResult) {
        if (!NoResultSetIsEmpty)
            throw EDatabaseError(QStringLiteral("The statement returned no result set"));
        // The query then counts as open with no fields and no rows.
        FFields.clear();
        FActive = true;
        FHasRow = false;
        FRowsFetched = 0;
        return;
    }

    const int columns = FCursor->ColumnCount();
    // The TField objects are kept when the columns have the same names in the same order, so
    // references a caller holds survive a repeated Open.
    bool same = int(FFields.size()) == columns;
    for (int i = 0; same && i < columns; ++i)
        same = FFields[std::size_t(i)]->FName == FCursor->ColumnName(i);
    if (!same) {
        FFields.clear();
        for (int i = 0; i < columns; ++i)
            FFields.push_back(std::unique_ptr<TField>(new TField(this, i, FCursor->ColumnName(i))));
    }
    // Set before the first fetch, because CloseResult in the handler below ends the cursor's
    // result only for an active query.
    FActive = true;
    FRowsFetched = 0;
    try {
        FetchRow();
    } catch (...) {
        CloseResult();
        CloseDeadConnection();
        throw;
    }
}

void TSQLQuery::CloseDeadConnection() noexcept {
    try {
        // Only a connection that reports itself dead is closed, by force; after an ordinary SQL
        // error it stays open.
        if (FDatabase && FDatabase->Connected() && FDatabase->ConnectionDead())
            FDatabase->Close(true);
    } catch (...) {
    }
}

void TSQLQuery::Open() {
    // An open query is not run again, even with changed parameters; Close has to come first.
    if (FActive) return;
    Execute(true);
}

void TSQLQuery::ExecSQL() {
    Close();
    Execute(false);
}

void TSQLQuery::FetchRow() {
    // Cleared first, so that a fetch that throws leaves no current row for the fields to read.
    FHasRow = false;
    FHasRow = FCursor->Fetch();
    if (FHasRow) {
        ++FRowsFetched;
        FDatabase->Log(detFetch, QString());
    }
}

void TSQLQuery::Next() {
    if (!FActive) throw EDatabaseError(QStringLiteral("Query is not open"));
    // Past the last row a further call does nothing, so the cursor is not asked again after its
    // end.
    if (!FHasRow) return;
    try {
        FetchRow();
    } catch (const EDatabaseError&) {
        CloseDeadConnection();
        throw;
    }
}

bool TSQLQuery::IsEmpty() const {
    // Counts fetched rows instead of looking at the current one, so it stays false after the
    // reader has moved past the last row.
    return !FActive || FRowsFetched == 0;
}

void TSQLQuery::CloseResult() {
    if (FActive && FCursor) {
        // The flags are cleared before the cursor is called: even if that throws, the query is
        // closed and a second call does nothing.
        FActive = false;
        FHasRow = false;
        FCursor->CloseResult();
    }
    FActive = false;
    FHasRow = false;
}

void TSQLQuery::Close() {
    CloseResult();
}

void TSQLQuery::ConnectionClosing() {
    // An error while closing one query must not keep the connection from closing or the other
    // queries from being released.
    try {
        CloseResult();
    } catch (...) {
    }
    FCursor.reset();
}

TField& TSQLQuery::Fields(int index) {
    if (index < 0 || index >= int(FFields.size()))
        throw EDatabaseError(QStringLiteral("Field index %1 out of range").arg(index));
    return *FFields[std::size_t(index)];
}

TField* TSQLQuery::FindField(const QString& name) {
    for (auto& f : FFields) {
        if (f->FName.compare(name, Qt::CaseInsensitive) == 0) return f.get();
    }
    return nullptr;
}

TField& TSQLQuery::FieldByName(const QString& name) {
    if (TField* f = FindField(name)) return *f;
    throw EDatabaseError(QStringLiteral("Field not found : \"%1\"").arg(name));
}

// ---- helpers ---------------------------------------------------------------------------

TSQLQuery* NewQuery(TSQLConnection* connection) {
    // The caller is expected to free the query; the connection deletes it in its destructor if
    // that has not happened.
    auto* query = new TSQLQuery(connection);
    query->SetDatabase(connection);
    return query;
}

void CommitConn(TSQLConnection* connection) {
    if (!connection->Transaction())
        throw EDatabaseError(QStringLiteral("Transaction of connection not set"));
    connection->Transaction()->Commit();
}

void RollbackConnQuietly(TSQLConnection* connection) noexcept {
    try {
        // Having nothing to roll back is no error here, so callers can use it in any handler
        // without asking first.
        if (connection && connection->Transaction() && connection->Transaction()->Active())
            connection->Transaction()->Rollback();
    } catch (...) {
    }
}

void InTransaction(TSQLConnection* connection, const std::function<void(TSQLQuery& query)>& work,
                   TUnitEnd end) {
    // Outside the try on purpose: if a transaction is already active this throws, and the handler
    // below would otherwise roll back the caller's transaction.
    connection->StartTransaction();
    try {
        {
            // The inner block destroys the query, and with it the cursor, before the commit or
            // rollback.
            std::unique_ptr<TSQLQuery> query(NewQuery(connection));
            work(*query);
        }
        if (end == TUnitEnd::Commit) {
            CommitConn(connection);
        } else {
            connection->Transaction()->Rollback();
        }
    } catch (...) {
        // Also covers a failed commit, which leaves the transaction active. After a failed
        // rollback it does nothing, as Rollback has already cleared the flag.
        RollbackConnQuietly(connection);
        throw;
    }
}

void InOneStatement(TSQLConnection* connection, const std::function<void(TSQLQuery& query)>& work) {
    // Declared before the query so that it is destroyed after it, as the query points to it. It
    // can be used inside a real transaction, because it sends no start, commit or rollback of its
    // own.
    TFakeTransaction statement;
    statement.SetDatabase(connection);
    std::unique_ptr<TSQLQuery> query(NewQuery(connection));
    query->SetTransaction(&statement);
    work(*query);
}
