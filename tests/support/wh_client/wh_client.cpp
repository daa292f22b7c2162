// The stand-in warehouse client. The launcher relies on two things of the real client: it
// reads the "Setup" keys of WH.WJ in its working folder, and its main window is titled
// "Velquar" + warehouse name + "管理". WH.WJ holds no name, so the name is the working
// folder's (the client folder is "...\仓库软件\<name>").
//
// It logs in with the values read (PWD is Base64 of the UTF-8 password), shows the outcome
// in its window and writes what it read and the outcome to wh_client_report.json in its
// working folder (the password only as its SHA-256), for the tests and the demo.
//
// KESTROVA_WH_CLIENT_QUIT_MS, when set, ends the program that many milliseconds after its
// window appeared.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <map>
#include <string>

namespace {

// The file's text: UTF-16 with its mark, UTF-8, or else the local 8-bit code page (the
// Windows INI writer writes a new file in the ANSI code page).
QString DecodeText(const QByteArray& bytes) {
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder utf16(QStringDecoder::Utf16LE);
        return utf16(bytes.mid(2));
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (!utf8.hasError()) return text;
    return QString::fromLocal8Bit(bytes);
}

// The keys of one section, names in upper case.
std::map<QString, QString> ReadSection(const QString& path, const QString& section, bool& found) {
    std::map<QString, QString> keys;
    QFile file(path);
    found = file.open(QIODevice::ReadOnly);
    if (!found) return keys;
    bool inSection = false;
    for (QString line : DecodeText(file.readAll()).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
            inSection = line.mid(1, line.indexOf(QLatin1Char(']')) - 1)
                            .trimmed()
                            .compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inSection && eq > 0) {
            const QString key = line.left(eq).trimmed().toUpper();
            if (!keys.count(key)) keys[key] = line.mid(eq + 1).trimmed();
        }
    }
    return keys;
}

// An ODBC connection-string value in braces. Microsoft's driver reads a doubled "}" inside
// as one; FreeTDS ends a braced value at the first "};" and takes the rest as it is.
QString Braced(QString value) {
#ifdef _WIN32
    value.replace(QLatin1Char('}'), QStringLiteral("}}"));
#endif
    return QLatin1Char('{') + value + QLatin1Char('}');
}

QString Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    QString text;
    SQLCHAR state[6];
    SQLCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; SQLGetDiagRecA(type, handle, i, state, &native, message, sizeof message,
                                           &length) == SQL_SUCCESS;
         ++i) {
        if (!text.isEmpty()) text += QLatin1Char(' ');
        text += QString::fromUtf8(reinterpret_cast<const char*>(message));
    }
    return text;
}

// Logs in and out again; true on success, else the driver's text in error.
bool Login(const QString& connectionString, QString& error) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool ok = false;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) &&
        SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) &&
        SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);
        // The wide call, as the launcher's own connections: the driver gets the text as
        // UTF-16 whatever its client character set.
        std::u16string cs = connectionString.toStdU16String();
        const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                                               SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ok = SQL_SUCCEEDED(rc);
        if (ok)
            SQLDisconnect(dbc);
        else
            error = Diagnostics(SQL_HANDLE_DBC, dbc);
    } else {
        error = QStringLiteral("ODBC is not available");
    }
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString folder = QDir::currentPath();
    const QString name = QDir(folder).dirName();
    const QString title = QStringLiteral("Velquar") + name + QStringLiteral("管理");

    bool found = false;
    const auto keys =
        ReadSection(folder + QStringLiteral("/WH.WJ"), QStringLiteral("Setup"), found);
    const auto value = [&](const char* key) {
        const auto it = keys.find(QString::fromLatin1(key).toUpper());
        return it == keys.end() ? QString() : it->second;
    };
    const QByteArray encoded = value("PWD").toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    const QString password = QString::fromUtf8(decoded.decoded);

    QJsonObject report;
    report[QStringLiteral("folder")] = QDir::toNativeSeparators(folder);
    report[QStringLiteral("warehouse")] = name;
    report[QStringLiteral("title")] = title;
    report[QStringLiteral("config_found")] = found;
    for (const char* key : {"DataBase", "Server", "SqlPort", "UID"})
        report[QString::fromLatin1(key)] = value(key);
    report[QStringLiteral("pwd_valid")] = bool(decoded);
    report[QStringLiteral("pwd_sha256")] = QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex());

    QString outcome;
    QString error;
    if (!found) {
        error = QStringLiteral("找不到连接文件WH.WJ");
    } else if (!decoded) {
        error = QStringLiteral("连接文件中的密码无效");
    } else {
        const QString cs = QStringLiteral("DRIVER={SQL Server};Server=") + Braced(value("Server")) +
                           QStringLiteral(";Database=") + Braced(value("DataBase")) +
                           QStringLiteral(";UID=") + Braced(value("UID")) +
                           QStringLiteral(";PWD=") + Braced(password) + QLatin1Char(';');
        if (Login(cs, error)) outcome = QStringLiteral("登录成功");
    }
    if (outcome.isEmpty()) outcome = QStringLiteral("登录失败：") + error;
    report[QStringLiteral("login_ok")] = error.isEmpty();
    report[QStringLiteral("login")] = outcome;

    QSaveFile out(folder + QStringLiteral("/wh_client_report.json"));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(report).toJson());
        out.commit();
    }

    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(outcome, &window);
    label->setObjectName(QStringLiteral("lbLogin"));
    layout->addWidget(label);
    window.resize(480, 160);
    window.show();
    bool quitOk = false;
    const int quitMs = qEnvironmentVariableIntValue("KESTROVA_WH_CLIENT_QUIT_MS", &quitOk);
    if (quitOk) QTimer::singleShot(quitMs, &app, &QApplication::quit);
    return app.exec();
}
