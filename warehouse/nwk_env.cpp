#include "nwk_env.h"

#include "app_globals.h"
#include "msg_box.h"
#include "win_utils.h"

#include <QRegularExpression>

#include <zlib.h>

namespace {

// The length of "XX-XX-XX-XX-XX-XX": what is kept of an address line.
constexpr qsizetype kMacTextLength = 17;

bool HasNonAscii(const QByteArray& bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

}  // namespace

TNetworkEnv::TNetworkEnv() {
    Load();
}

TNetworkEnv::~TNetworkEnv() = default;

QString TNetworkEnv::MacParamName(int index) {
    return QStringLiteral("mac%1").arg(index);
}

QString TNetworkEnv::MacListSql() const {
    QStringList placeholders;
    for (int i = 0; i < Count(); ++i) placeholders << QLatin1Char(':') + MacParamName(i);
    return placeholders.join(QStringLiteral(", "));
}

void TNetworkEnv::Load() {
    // The report's success is not looked at: a failed run gives no lines, which ends below.
    LoadFromReport(QByteArray::fromStdString(win_utils::AdapterReport()));
}

void TNetworkEnv::LoadFromReport(const QByteArray& report) {
    Macs = ParseAdapterReport(report);
    if (Macs.isEmpty()) {
        MsgBox::ShowError(QStringLiteral("这台电脑似乎没有安装网卡，无法使用本软件"));
        RequestTermination();
    }
}

QStringList TNetworkEnv::ParseAdapterReport(const QByteArray& report) {
    // ipconfig prints in the ANSI code page; pure ASCII needs no conversion.
    const QString text = HasNonAscii(report)
                             ? QString::fromStdString(win_utils::AnsiToUtf8(report.toStdString()))
                             : QString::fromLatin1(report);
    // Only a-z: the Chinese labels and anything else stay as they are.
    QString upper = text;
    for (QChar& c : upper) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
    }
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = upper.split(lineBreak);
    // A line names an address only when its value is one: six or more hexadecimal pairs
    // joined by "-" or ":" throughout (a tunnel adapter prints eight), at the end of the line
    // and not the tail of a longer word. "MAC" also turns up in other values, such as a host
    // name "MACBOOK-PRO", which must not become an entry: two computers of the same model
    // would share one authorization.
    static const QRegularExpression address(
        QStringLiteral("(?<![0-9A-Z_-])([0-9A-F]{2}([-:])[0-9A-F]{2}(?:\\2[0-9A-F]{2}){4,})\\s*$"));
    QStringList macs;
    for (const QString& line : lines) {
        if (!line.contains(QStringLiteral("物理地址")) && !line.contains(QLatin1String("MAC")))
            continue;
        const QRegularExpressionMatch found = address.match(line);
        if (!found.hasMatch()) continue;
        const QString entry = found.captured(1).right(kMacTextLength);
        if (entry == QLatin1String("00-00-00-00-00-00") ||
            entry == QLatin1String("00:00:00:00:00:00"))
            continue;
        macs << entry;
    }
    return macs;
}

std::int32_t TNetworkEnv::ApplyId(const QStringList& macs) {
    // zlib complements the running value before and after each update, so starting from all
    // bits set is not the same as one CRC over the joined entries.
    uLong crc = 0xFFFFFFFFul;
    for (const QString& mac : macs) {
        const QByteArray bytes = mac.toUtf8();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()));
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc & 0xFFFFFFFFul));
}

TNetworkEnv& NetworkEnv() {
    static TNetworkEnv instance;
    return instance;
}
