// TWhDB and TWhDBList: loading wh_conn, resolving addresses, configuring the warehouse
// connections. The reachability test lives in wh_reachability.cpp.
#include "wh_db.h"

#include "app_cfg.h"
#include "app_globals.h"
#include "win_utils.h"

#include <atomic>

namespace {

// Sent to the master server as it stands, backslashes included: the server evaluates it.
const char* const kIpPattern =
    R"('^((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\.{3}((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\0*$')";

const char* const kStationKey = "称重设置.称重台编号";

}  // namespace

// ---- TWhDB -------------------------------------------------------------------------------

TWhDB::TWhDB(TSQLQuery* query, const QString& myHost)
    : MyHost(myHost), FToken(std::make_shared<TWhDBToken>()) {
    FToken->Record = this;
    // Should the row fail to load, the connection made so far goes with the members.
    LoadFromDataset(query);
    TestDone = std::make_shared<TManualResetEvent>(true);
}

TWhDB::~TWhDB() {
    // No completion notice reaches this record from here on, also one already queued.
    FToken->Record = nullptr;
    OnStatus = nullptr;
    // A test still running is not waited for (the list gave it its while): its worker takes
    // over the connection it is inside and writes nothing here any more.
    LeaveTestToWorker();
    TestDone.reset();
    CloseConnection();
    Conn.reset();  // frees its TFakeTransaction too
}

void TWhDB::LoadFromDataset(TSQLQuery* query) {
    id = query->FieldByName(QStringLiteral("id")).AsLargeInt();
    ord = query->FieldByName(QStringLiteral("ord")).AsInteger();
    ctype = query->FieldByName(QStringLiteral("ctype")).AsString();
    wh_name = query->FieldByName(QStringLiteral("wh_name")).AsString();
    srv_name = query->FieldByName(QStringLiteral("srv_name")).AsString();
    srv_addr = query->FieldByName(QStringLiteral("srv_addr")).AsString();
    if (query->FieldByName(QStringLiteral("srv_addr_is_ip")).AsBoolean())
        SrvIp = srv_addr;
    else
        SrvIp = ResolveHost(srv_addr);
    // Wider values keep their low 16 bits.
    port = std::uint16_t(query->FieldByName(QStringLiteral("port")).AsLargeInt());
    lan_ip = query->FieldByName(QStringLiteral("lan_ip")).AsString();
    lan_port = std::uint16_t(query->FieldByName(QStringLiteral("lan_port")).AsLargeInt());
    uid = query->FieldByName(QStringLiteral("uid")).AsString();
    pswd = query->FieldByName(QStringLiteral("pswd")).AsString();
    db_name = query->FieldByName(QStringLiteral("db_name")).AsString();
    (void)query->FieldByName(QStringLiteral("update_date")).AsString();
    // Read only by the statements that ask for them (a master with wh_conn_pending).
    const TField* pending = query->FindField(QStringLiteral("pswd_pending"));
    const TField* rotation = query->FindField(QStringLiteral("pending_rotation"));
    const TField* abandoned = query->FindField(QStringLiteral("pending_abandoned"));
    PendingPassword = pending ? pending->AsString() : QString();
    PendingRotation = rotation ? rotation->AsString() : QString();
    PendingAbandoned = abandoned && abandoned->AsBoolean();

    // The master server sees the internet connection this computer comes through: when
    // that is the warehouse server's own, both sit on the same local network.
    InLan = MyHost == SrvIp;

    CloseConnection();
    ConfigureConnection();
    PswdChanged = false;
}

void TWhDB::ConfigureConnection() {
    if (!Conn) Conn = std::make_unique<TODBCConnection>();
    Configure(*Conn);
}

void TWhDB::Configure(TODBCConnection& conn) const {
    conn.Driver = QStringLiteral("SQL Server");
    conn.UserName = uid;
    conn.Password = pswd;
    conn.LoginTimeout = LoginTimeoutSeconds;
    conn.Params.clear();
    conn.Params << QStringLiteral("Server=") + ServerAndPort()
                << QStringLiteral("Database=%1").arg(db_name)
                << QStringLiteral("ApplicationName=%1#%2")
                       .arg(QString::fromUtf8(AppTitle),
                            AppConfig().GetValue(QString::fromUtf8(kStationKey)))
                << QStringLiteral("Autocommit=True");
    // Warehouse statements run under the driver's autocommit: the transaction never
    // reaches the server.
    if (!conn.Transaction()) conn.SetTransaction(new TFakeTransaction(&conn));
}

std::unique_ptr<TODBCConnection> TWhDB::NewConnection(const QString& password) const {
    auto conn = std::make_unique<TODBCConnection>();
    Configure(*conn);
    conn->Password = password;
    return conn;
}

QString TWhDB::ConnectedPassword() const {
    return Conn && Conn->Connected() ? Conn->Password : pswd;
}

void TWhDB::Reload(TSQLConnection* masterConn) {
    InTransaction(masterConn, [this](TSQLQuery& query) {
        query.SetSQL(TWhDBList::SelectByNameSql(TWhDBList::PendingTableSeen()));
        query.ParamByName(QStringLiteral("wh_name")).SetString(wh_name);
        query.Open();
        // The master compares names under a case- and trailing-blank-insensitive collation:
        // "总部仓库 " or "DEPOT" would also answer for "总部仓库" or "Depot". Only the row with
        // exactly this name is ours; without one the record reads an empty row.
        while (!query.Eof() && query.FieldByName(QStringLiteral("wh_name")).AsString() != wh_name)
            query.Next();
        LoadFromDataset(&query);
    });
}

TWhDB::TRecorded TWhDB::RecordedPassword(TSQLConnection* masterConn) const {
    TRecorded recorded;
    const QString password = IsConnected() ? Conn->Password : QString();
    InTransaction(
        masterConn,
        [&](TSQLQuery& query) {
            query.SetSQL(TWhDBList::SelectByNameSql(TWhDBList::PendingTableSeen()));
            query.ParamByName(QStringLiteral("wh_name")).SetString(wh_name);
            query.Open();
            for (; !query.Eof(); query.Next()) {
                if (query.FieldByName(QStringLiteral("wh_name")).AsString() != wh_name) continue;
                const TField* pending = query.FindField(QStringLiteral("pswd_pending"));
                const TField* abandoned = query.FindField(QStringLiteral("pending_abandoned"));
                const bool hasPending = pending && !pending->IsNull();
                recorded.Holds =
                    !password.isEmpty() &&
                    (query.FieldByName(QStringLiteral("pswd")).AsString() == password ||
                     (hasPending && pending->AsString() == password));
                recorded.RotationRunning = hasPending && !(abandoned && abandoned->AsBoolean());
                break;
            }
        },
        TUnitEnd::Rollback);
    return recorded;
}

// One multi-argument arg() each: a chained arg() would read a "%1" inside an address as its
// own marker and splice the port into it.
QString TWhDB::ServerAndPort() const {
    return QStringLiteral("%1,%2").arg(ConnectAddress(), QString::number(ConnectPort()));
}

QString TWhDB::ServerColonPort() const {
    return QStringLiteral("%1:%2").arg(ConnectAddress(), QString::number(ConnectPort()));
}

QString TWhDB::WanServerAndPort() const {
    return QStringLiteral("%1,%2").arg(srv_addr, QString::number(port));
}

void TWhDB::CloseConnection() noexcept {
    if (Conn && Conn->Connected()) Conn->CloseSafely();
}

QString TWhDB::ResolveHost(const QString& name) {
    try {
        std::string ip;
        if (win_utils::DnsQueryA(name.toUtf8().toStdString(), ip))
            return QString::fromStdString(ip);
    } catch (...) {
    }
    return name;
}

// ---- TWhDBList ---------------------------------------------------------------------------

QString TWhDBList::SelectWhConnSql(const QString& moreColumns, const QString& clauses) {
    return QStringLiteral("SELECT *, srv_addr REGEXP ") + QString::fromUtf8(kIpPattern) +
           QStringLiteral(" AS srv_addr_is_ip") + moreColumns + QStringLiteral(" FROM wh_conn") +
           clauses;
}

QString TWhDBList::PendingColumns() {
    // The pending password of the row, its rotation, and whether that rotation is over
    // without having finished: its time is up, or its launcher's session on this same
    // master server is gone (a launcher sees the sessions of its own account).
    return QStringLiteral(
        ", (SELECT p.pswd FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id) AS pswd_pending"
        ", (SELECT p.rotation_id FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id)"
        " AS pending_rotation"
        ", (SELECT p.expires_at < NOW() OR (p.owner_node = CONCAT(@@hostname, ':', @@port) AND "
        "p.owner_conn NOT IN (SELECT s.ID FROM information_schema.processlist s)) "
        "FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id) AS pending_abandoned");
}

QString TWhDBList::SelectAllSql(bool withPending) {
    return SelectWhConnSql(withPending ? PendingColumns() : QString(),
                           QStringLiteral(" ORDER BY `ord`"));
}

QString TWhDBList::SelectByNameSql(bool withPending) {
    // The name is bound, never written into the text.
    return SelectWhConnSql(withPending ? PendingColumns() : QString(),
                           QStringLiteral(" WHERE wh_name = :wh_name ORDER BY `ord`"));
}

QString TWhDBList::RotationSelectSql(bool locked) {
    // login_key names the row's login as the master compares srv_name and uid (the password
    // update's own WHERE): the bytewise least spelling among the rows equal to each, the
    // same for all of them. The claim reads with the rows' locks.
    return SelectWhConnSql(
        QStringLiteral(
            ", (update_date < CURDATE()) as pswd_expired, CONCAT("
            "HEX((SELECT MIN(CAST(k.srv_name AS BINARY)) FROM wh_conn k "
            "WHERE k.srv_name = wh_conn.srv_name)), ':', "
            "HEX((SELECT MIN(CAST(k.uid AS BINARY)) FROM wh_conn k WHERE k.uid = wh_conn.uid))"
            ") AS login_key") +
            PendingColumns(),
        locked ? QStringLiteral(" FOR UPDATE") : QString());
}

namespace {
// Whether this process has seen wh_conn_pending on the master: -1 not asked yet.
std::atomic<int> gPendingTable{-1};
}  // namespace

bool TWhDBList::PendingTableSeen() {
    return gPendingTable.load() == 1;
}

TWhDBList::TWhDBList(TSQLConnection* conn, TWhStatusEvent onStatus)
    : Conn(conn), OnStatus(std::move(onStatus)) {
    ReadMyHost();
    LoadAll();
    BadBarcodes.clear();
}

TWhDBList::~TWhDBList() {
    BadBarcodes.clear();
    Clear();
}

void TWhDBList::ReadMyHost() {
    // The master transaction's end action commits.
    InTransaction(Conn, [this](TSQLQuery& query) {
        query.SetSQL(QStringLiteral(
            "SELECT HOST FROM information_schema.processlist where `ID`=connection_id()"));
        query.Open();
        const QString host = query.Eof() ? QString() : query.Fields(0).AsString();
        // "address:port"; without a port there is no address to compare either.
        const qsizetype colon = host.indexOf(QLatin1Char(':'));
        MyHost = colon < 0 ? QString() : host.left(colon);
        // A master set up before the rotation recorded its passwords first has no
        // wh_conn_pending: its rows are read without it, and no rotation runs.
        query.Close();
        query.SetSQL(QStringLiteral(
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
            "AND table_name = 'wh_conn_pending'"));
        query.Open();
        HasPendingTable = !query.Eof() && query.Fields(0).AsInteger() > 0;
        gPendingTable = HasPendingTable ? 1 : 0;
    });
}

void TWhDBList::Clear() {
    WaitAllTests(CloseWaitMs);
    // In order; a destructor gives up a test that still runs.
    for (auto& item : FItems) item.reset();
    FItems.clear();
}

void TWhDBList::LoadAll() {
    // Only read: nothing to keep. The records are replaced once every row has been read, so a
    // master that fails half-way (it stopped answering) leaves the list as it was.
    // On a master cluster, a node lost during the read leaves it to another node.
    std::vector<std::unique_ptr<TWhDB>> fresh;
    RunReadAgain(Conn, [&] {
        fresh.clear();
        InTransaction(
            Conn,
            [this, &fresh](TSQLQuery& query) {
                query.SetSQL(SelectAllSql(HasPendingTable));
                query.Open();
                while (!query.Eof()) {
                    fresh.push_back(std::make_unique<TWhDB>(&query, MyHost));
                    query.Next();
                }
            },
            TUnitEnd::Rollback);
    });
    Clear();
    FItems = std::move(fresh);
    for (const auto& record : FItems) {
        record->OnStatus = OnStatus;
        record->StartTest();
    }
}

TWhDB* TWhDBList::FindByName(const QString& name) const {
    for (const auto& item : FItems) {
        if (item->wh_name == name) return item.get();
    }
    return nullptr;
}

void TWhDBList::FillStrings(QStringList& names, std::vector<TWhDB*>& records) const {
    names.clear();
    records.clear();
    for (const auto& item : FItems) {
        names << item->wh_name;
        records.push_back(item.get());
    }
}
