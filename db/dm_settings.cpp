// The master connection's installation settings in the settings file.
#include "dm.h"

#include "app_cfg.h"
#include "app_error.h"
#include "win_utils.h"

namespace {
// Loads and stores the settings through AppConfig(), with fallbacks for unusable numbers. The
// password is kept as the base64 text of what ProtectSecret returns, and reading undoes the two
// steps in reverse order.
const QString kHost = QStringLiteral("MASTER_HOST");
const QString kPort = QStringLiteral("MASTER_PORT");
const QString kPassword = QStringLiteral("MASTER_PASSWORD");
const QString kTimeout = QStringLiteral("MASTER_TIMEOUT");
}  // namespace

TMasterSettings ReadMasterSettings() {
    TMasterSettings settings;
    settings.Host = AppConfig().GetValue(kHost).trimmed();
    bool ok = false;
    const int port = AppConfig().GetValue(kPort).trimmed().toInt(&ok);
    // Missing, non-numeric or out-of-range text gives the default: "70000" parses, but is above
    // 65535.
    settings.Port = ok && port > 0 && port <= 65535 ? port : DefaultMasterPort;
    const int timeout = AppConfig().GetValue(kTimeout).trimmed().toInt(&ok);
    // Outside 1 to 600 the value TMasterSettings starts with stays.
    if (ok && timeout >= 1 && timeout <= 600) settings.TimeoutSeconds = timeout;
    const QByteArray stored = AppConfig().GetValue(kPassword).trimmed().toLatin1();
    if (!stored.isEmpty()) {
        const auto decoded =
            QByteArray::fromBase64Encoding(stored, QByteArray::AbortOnBase64DecodingErrors);
        std::string secret;
        // If either decoding step fails, the password keeps its initial value and the other
        // settings are still returned.
        if (decoded && win_utils::UnprotectSecret(decoded.decoded.toStdString(), secret))
            settings.Password = QString::fromStdString(secret);
    }
    return settings;
}

void WriteMasterSettings(const TMasterSettings& settings) {
    // The password is protected before the first SetValue, so a failure here leaves the stored
    // settings untouched.
    std::string blob;
    if (!win_utils::ProtectSecret(settings.Password.toStdString(), blob))
        throw EAppError(QStringLiteral("无法保存主数据库的密码"));
    AppConfig().SetValue(kHost, settings.Host.trimmed());
    AppConfig().SetValue(kPort, QString::number(settings.Port));
    AppConfig().SetValue(kPassword,
                         QString::fromLatin1(QByteArray::fromStdString(blob).toBase64()));
}
