#include "wh_client.h"

#include "app_error.h"
#include "app_format.h"
#include "wh_db.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <exception>
#include <string>

bool IsUsableWarehouseName(const QString& name) {
    if (!IsSafePathComponent(name) || name.contains(QLatin1Char('='))) return false;
    for (const char* own : {CommonFilesFolderName, ControlsFolderName, FontsFolderName}) {
        if (name.compare(QString::fromUtf8(own), Qt::CaseInsensitive) == 0) return false;
    }
    return true;
}

void CheckWarehouseName(const QString& name) {
    if (!IsUsableWarehouseName(name))
        throw EAppError(Format(QStringLiteral("仓库名称不能用作文件夹名：%s"), {name}));
}

QString ClientWindowTitle(const QString& whName) {
    return QStringLiteral("Velquar") + whName + QStringLiteral("管理");
}

std::uintptr_t ShownClientWindow(const QString& title) {
    win_utils::ArrayOfHWND windows;
    win_utils::FindWindowsByTitle(title.toStdString(), windows);
    return windows.empty() ? 0 : windows.front();
}

QString ClientFolder(const QString& dataFolder, const QString& whName) {
    CheckWarehouseName(whName);
    QString root = QDir::fromNativeSeparators(dataFolder);
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    return QDir::toNativeSeparators(root + QString::fromUtf8(WarehouseSoftwareFolderName) +
                                    QLatin1Char('/') + whName);
}

QString ClientExeFileName() {
#ifdef Q_OS_WIN
    return QStringLiteral("TORMELI.exe");
#else
    return QStringLiteral("TORMELI");
#endif
}

QString ClientExePath(const QString& clientFolder) {
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(clientFolder) + QLatin1Char('/') +
                                    ClientExeFileName());
}

QString ClientConfigPath(const QString& clientFolder) {
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(clientFolder) +
                                    QStringLiteral("/WH.WJ"));
}

QString InstalledFlagKey(const QString& whName) {
    CheckWarehouseName(whName);
    return Format(QStringLiteral("%s已安装"), {whName});
}

TClientConfig ClientConfigOf(const TWhDB& record) {
    TClientConfig config;
    config.DataBase = record.db_name;
    config.Server = record.ServerAndPort();
    config.SqlPort = record.ConnectPort();
    // The password its test logged in with: the one its server holds now.
    config.Password = record.ConnectedPassword();
    config.Uid = record.uid;
    return config;
}

namespace {

// The first character (a whole code point) of a text that code page 936 cannot hold, or "".
QString FirstCharacterWithoutGbk(const QString& text) {
    std::string bytes;
    if (win_utils::Utf8ToGbk(text.toStdString(), bytes)) return QString();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, length);
        if (!win_utils::Utf8ToGbk(character.toStdString(), bytes)) return character;
        i += length - 1;
    }
    return text.left(1);
}

// A UTF-8 mark at the start of WH.WJ hides its first section from the system's INI writer,
// which would then add a second [Setup]: the mark goes before anything is written.
void StripUtf8Mark(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;  // missing: the writer creates it
    QByteArray content = file.readAll();
    file.close();
    if (!content.startsWith("\xEF\xBB\xBF")) return;
    content.remove(0, 3);
    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly) || save.write(content) != content.size() || !save.commit())
        throw EAppError(Format(QStringLiteral("写入连接文件[%s]出错：%s"),
                               {QDir::toNativeSeparators(path), save.errorString()}));
}

}  // namespace

QString EncodeClientPassword(const QString& password) {
    return QString::fromLatin1(password.toUtf8().toBase64());
}

void WriteClientConfig(const TClientConfig& config, const QString& path) {
    const QString keys[] = {QStringLiteral("DataBase"), QStringLiteral("Server"),
                            QStringLiteral("SqlPort"), QStringLiteral("PWD"),
                            QStringLiteral("UID")};
    const QString values[] = {config.DataBase, config.Server, QString::number(config.SqlPort),
                              EncodeClientPassword(config.Password), config.Uid};
    // An INI value ends at its line: a line break would write a key of its own.
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        for (const QChar c : values[i]) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                throw EAppError(Format(QStringLiteral("连接文件的[%s]不能含控制字符"), {keys[i]}));
        }
    }
    // The client reads WH.WJ in code page 936 whatever the system's code page: a character
    // that code page cannot hold would turn into "?" in silence, so it is refused here.
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const QString missing = FirstCharacterWithoutGbk(values[i]);
        if (!missing.isEmpty())
            throw EAppError(Format(
                QStringLiteral("连接文件的[%s]含有字符“%s”，仓库客户端使用的简体中文编码（GBK）"
                               "无法保存它，请改用简体中文或英文字符"),
                {keys[i], missing}));
    }
    StripUtf8Mark(path);
    const std::string file = QDir::toNativeSeparators(path).toStdString();
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        // The INI writer may also fail by raising (a folder in the file's place).
        bool written = false;
        std::string reason;
        try {
            written = win_utils::WriteIniString(file, "Setup", keys[i].toStdString(),
                                                values[i].toStdString());
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!written) {
            if (reason.empty())
                reason = win_utils::SystemErrorText(win_utils::LastSystemErrorCode());
            throw EAppError(
                Format(QStringLiteral("写入连接文件[%s]出错：%s"),
                       {QDir::toNativeSeparators(path), QString::fromStdString(reason)}));
        }
    }
}

void WriteClientConfig(const TWhDB& record, const QString& path) {
    WriteClientConfig(ClientConfigOf(record), path);
}
