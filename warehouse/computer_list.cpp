/*
 * Builds the administrator's list of computers by joining three sources: the computers' own
 * reports, the applications in authorized_client and the signed decisions. LoadComputers reads
 * them in that order and matches applications to reports by MAC address, adding a row for an
 * application no report matches. The other functions work on the finished rows without the
 * database: Matches filters them, the count functions summarise them by version, and ApprovalText
 * and WarehousesText word them for ComputersCsv. The row pointers they take must point into a list
 * that stays alive and unchanged.
 */
#include "computer_list.h"

#include "app_format.h"
#include "approval_signature.h"
#include "client_approval.h"
#include "sqldb_ex.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace {

constexpr int kNoSuchTable = 1146;
constexpr int kTableAccessDenied = 1142;

// True for the two answers LoadComputers accepts as a master without report tables; every other
// database error is passed on.
bool IsMissingTable(const EDatabaseError& e) {
    return e.ErrorCode() == kNoSuchTable || e.ErrorCode() == kTableAccessDenied;
}

// "yyyy-mm-dd hh:nn:ss" as the master writes it, read digit by digit: thousands of rows with
// four times each are read at once, and the general parser is slow for that.
QDateTime TimeOf(const TField& field) {
    // NULL, a text under 19 characters or a non-digit where a digit belongs gives an invalid time,
    // which the callers read as "not known".
    if (field.IsNull()) return QDateTime();
    const std::string_view v = field.Data();
    if (v.size() < 19) return QDateTime();
    // Reads `digits` characters from `at` as one number: "07" gives 0*10+0 = 0, then 0*10+7 = 7.
    // It does no bounds check, relying on the length test above.
    auto number = [&v](std::size_t at, std::size_t digits, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (v[i] < '0' || v[i] > '9') return false;
            out = out * 10 + (v[i] - '0');
        }
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The offsets follow "2024-03-05 07:08:09": the year at 0, the month at 5, the day at 8, then
    // 11, 14 and 17. The separators are skipped unchecked, and anything after the nineteenth
    // character is ignored.
    if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) ||
        !number(14, 2, mi) || !number(17, 2, sec))
        return QDateTime();
    // Ranges are left to Qt: digits that form no date, as in "0000-00-00 00:00:00", give an
    // invalid QDateTime.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, sec));
}

QString TimeText(const QDateTime& time) {
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// One address of one application. An empty Authorized means undecided, which must stay distinct
// from 0, a refusal.
struct TApplicationRow {
    std::int32_t ApplyId = 0;
    QString Mac;
    QString Name;
    QString Note;
    QDateTime Date;
    std::optional<std::int64_t> Authorized;
};

std::vector<std::pair<QString, int>> Sorted(const std::map<QString, int>& counts) {
    std::vector<std::pair<QString, int>> out(counts.begin(), counts.end());
    // Versions are texts of one form: the newest sorts last as text, and comes first here.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

QByteArray CsvField(QString text) {
    // A cell that a spreadsheet would run as a formula stays text.
    if (!text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.at(0)))
        text.prepend(QLatin1Char('\''));
    // The added apostrophe is among the characters that force quoting, so =1+2 leaves as "'=1+2"
    // with the quotes. This test therefore has to follow the prefixing.
    if (text.contains(QLatin1Char('"')) || text.contains(QLatin1Char(',')) ||
        text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
        text.contains(QLatin1Char('\''))) {
        // Inner quotes are doubled before the outer pair is added, or the outer ones would be
        // doubled too: a"b becomes "a""b".
        text.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        text = QLatin1Char('"') + text + QLatin1Char('"');
    }
    return text.toUtf8();
}

}  // namespace

// The pointer leads into Warehouses and holds until that vector changes. Names are compared
// exactly, case included; null means the computer reported no such warehouse.
const TWarehouseState* TComputerRow::Warehouse(const QString& name) const {
    for (const TWarehouseState& w : Warehouses)
        if (w.WhName == name) return &w;
    return nullptr;
}

TComputerList LoadComputers(TSQLConnection* conn, const QByteArray& publicKey,
                            const TProgressEvent& onProgress) {
    TComputerList list;
    const QString progressText = QStringLiteral("正在读取电脑列表：%3d%%");
    auto progress = [&](int percent) {
        if (onProgress) onProgress(progressText, percent);
    };
    progress(0);
    // Maps a computer's key to its index in list.Rows. An index stays right when the growing
    // vector moves its elements, where a pointer would not.
    std::map<QString, std::size_t> byId;
    try {
        InTransaction(conn, [&](TSQLQuery& query) {
            query.SetSQL(QStringLiteral("SELECT CAST(NOW() AS CHAR), COUNT(*) FROM client_report"));
            query.Open();
            list.MasterNow = TimeOf(query.Fields(0));
            // At least 1, because the progress below divides by it.
            const std::int64_t total = std::max<std::int64_t>(1, query.Fields(1).AsLargeInt());
            query.SetSQL(QStringLiteral(
                "SELECT computer_id, computer_name, mac_addrs, win_user, app_version, sign_state, "
                "master_addr, in_lan, last_error, last_error_at, first_start, last_start, "
                "last_seen FROM client_report"));
            query.Open();
            std::int64_t read = 0;
            for (; !query.Eof(); query.Next()) {
                TComputerRow row;
                row.Reported = true;
                row.ComputerId = query.Fields(0).AsString();
                row.Name = query.Fields(1).AsString();
                row.Macs = query.Fields(2).AsString();
                row.User = query.Fields(3).AsString();
                row.Version = query.Fields(4).AsString();
                row.SignState = query.Fields(5).AsString();
                row.Address = query.Fields(6).AsString();
                row.InLan = query.Fields(7).AsLargeInt() == 1;
                row.LastError = query.Fields(8).AsString();
                row.LastErrorAt = TimeOf(query.Fields(9));
                row.FirstStart = TimeOf(query.Fields(10));
                row.LastStart = TimeOf(query.Fields(11));
                row.LastSeen = TimeOf(query.Fields(12));
                // Done before the push: size() is then the index the row is about to get, and its
                // ComputerId has not been moved away yet.
                byId[row.ComputerId] = list.Rows.size();
                list.Rows.push_back(std::move(row));
                // Reports every hundredth row on a scale up to 90: 100 rows of 400 give 100*90/400
                // = 22. The cap covers reading more rows than were counted.
                if (++read % 100 == 0) progress(int(std::min<std::int64_t>(90, read * 90 / total)));
            }
            query.SetSQL(
                QStringLiteral("SELECT computer_id, wh_name, pkg_version, last_entry, "
                               "last_outcome FROM client_report_wh ORDER BY wh_name"));
            query.Open();
            for (; !query.Eof(); query.Next()) {
                const auto found = byId.find(query.Fields(0).AsString());
                // A warehouse row whose computer was not read has nothing to attach to and is left
                // out.
                if (found == byId.end()) continue;
                TWarehouseState w;
                w.WhName = query.Fields(1).AsString();
                w.PkgVersion = query.Fields(2).AsString();
                w.LastEntry = TimeOf(query.Fields(3));
                w.LastOutcome = query.Fields(4).AsString();
                list.Rows[found->second].Warehouses.push_back(std::move(w));
            }
        });
    } catch (const EDatabaseError& e) {
        // If either report table is missing, rows already read are dropped too, so the list never
        // shows half of the report. The applications are still loaded, and NoReportTables tells
        // the caller why no computer reports.
        if (!IsMissingTable(e)) throw;
        list.NoReportTables = true;
        list.Rows.clear();
        byId.clear();
    }
    progress(90);

    std::vector<TApplicationRow> applications;
    // Outside the try above: a failure to read authorized_client reaches the caller, since no list
    // is useful without it.
    InTransaction(conn, [&](TSQLQuery& query) {
        // Still unset when the report query failed, as its first statement is also the one that
        // fetches the time.
        if (!list.MasterNow.isValid()) {
            query.SetSQL(QStringLiteral("SELECT CAST(NOW() AS CHAR)"));
            query.Open();
            list.MasterNow = TimeOf(query.Fields(0));
        }
        query.SetSQL(
            QStringLiteral("SELECT apply_id, mac_addr, computer_name, computer_note, "
                           "apply_date, authorized FROM authorized_client"));
        query.Open();
        for (; !query.Eof(); query.Next()) {
            TApplicationRow a;
            a.ApplyId = std::int32_t(query.Fields(0).AsLargeInt());
            a.Mac = query.Fields(1).AsString();
            a.Name = query.Fields(2).AsString();
            a.Note = query.Fields(3).AsString();
            a.Date = TimeOf(query.Fields(4));
            if (!query.Fields(5).IsNull()) a.Authorized = query.Fields(5).AsLargeInt();
            applications.push_back(std::move(a));
        }
    });
    QStringList macs;
    for (const TApplicationRow& a : applications) macs << a.Mac;
    // With no applications there is nothing to check, so the query is spared; ReadSignedDecisions
    // would otherwise still ask for the policy row.
    const auto decisions = macs.isEmpty() ? std::map<QString, Signature::TSignedDecision>()
                                          : ReadSignedDecisions(conn, macs);
    progress(95);

    // One application per apply_id (all the addresses of one computer), in the order read.
    std::vector<std::vector<const TApplicationRow*>> groups;
    // Rows with apply_id 7, 9, 7 become two groups, the first holding rows one and three. The
    // groups point into `applications`, which must not change from here on.
    std::map<std::int32_t, std::size_t> groupOf;
    for (const TApplicationRow& a : applications) {
        const auto found = groupOf.find(a.ApplyId);
        if (found == groupOf.end()) {
            groupOf[a.ApplyId] = groups.size();
            groups.push_back({&a});
        } else {
            groups[found->second].push_back(&a);
        }
    }
    // A reporting computer is found by any of its MAC addresses.
    std::map<QString, std::size_t> byMac;
    for (std::size_t i = 0; i < list.Rows.size(); ++i) {
        // Splits by the separator with which the report joined the addresses. emplace keeps the
        // first entry, so an address that two computers report belongs to the one read first.
        for (const QString& mac : list.Rows[i].Macs.split(QStringLiteral(", "), Qt::SkipEmptyParts))
            byMac.emplace(mac.trimmed(), i);
    }
    for (const auto& group : groups) {
        std::optional<std::size_t> index;
        // One matching address is enough, and the first match decides even if another address of
        // the application belongs to a different computer.
        for (const TApplicationRow* a : group) {
            const auto found = byMac.find(a->Mac);
            if (found != byMac.end()) {
                index = found->second;
                break;
            }
        }
        // No report knows these addresses, so the computer gets a row from its application alone.
        // Its addresses are joined as in a report, so the text filter searches both kinds of row
        // alike.
        if (!index) {
            TComputerRow row;
            row.Name = group.front()->Name;
            QStringList all;
            for (const TApplicationRow* a : group) all << a->Mac;
            row.Macs = all.join(QStringLiteral(", "));
            index = list.Rows.size();
            list.Rows.push_back(std::move(row));
        }
        // Taken only now, because the push_back above may move all rows and would leave an earlier
        // reference dangling.
        TComputerRow& row = list.Rows[*index];
        row.ApplyId = group.front()->ApplyId;
        row.Note = group.front()->Note;
        row.ApplyDate = group.front()->Date;
        // Several applications can match one computer; each replaces what the one before set, so
        // the addresses must not pile up.
        row.ApplyMacs.clear();
        for (const TApplicationRow* a : group) row.ApplyMacs << a->Mac;
        row.Approval = TApproval::Pending;
        row.ApprovalSignature = TApprovalSignature::NoDecision;
        // The first decided row counts, as on the computer itself.
        for (const TApplicationRow* a : group) {
            if (!a->Authorized) continue;
            // Anything but 1 counts as a refusal, the same reading DecideAuthorization uses.
            row.Approval = *a->Authorized == 1 ? TApproval::Approved : TApproval::Refused;
            const auto d = decisions.find(a->Mac);
            std::optional<Signature::TSignedDecision> stored;
            if (d != decisions.end()) stored = d->second;
            // A missing signature is kept apart from a wrong one. A valid signature must also
            // agree with the plain column: authorized 1 beside a signed refusal is shown as
            // Invalid, not Signed.
            if (!stored) {
                row.ApprovalSignature = TApprovalSignature::Unsigned;
            } else if (Signature::CheckDecision(stored, a->Mac, publicKey) ==
                           Signature::TDecisionCheck::Valid &&
                       (stored->Authorized == 1) == (*a->Authorized == 1)) {
                row.ApprovalSignature = TApprovalSignature::Signed;
            } else {
                row.ApprovalSignature = TApprovalSignature::Invalid;
            }
            break;
        }
    }
    progress(100);
    return list;
}

// All filters that are set must pass; an empty text, a false flag or zero days leaves that filter
// out. LastSeen holds the master's time, so `now` should come from the same clock, as MasterNow
// does.
bool Matches(const TComputerRow& row, const TComputerFilter& filter, const QDateTime& now) {
    if (!filter.Version.isEmpty() && row.Version != filter.Version) return false;
    if (!filter.Warehouse.isEmpty() && !row.Warehouse(filter.Warehouse)) return false;
    // With 3 days the limit is 259200 seconds: a computer seen 2 days (172800 seconds) ago is
    // dropped, and one seen exactly 3 days ago stays.
    if (filter.NotSeenDays > 0) {
        // A computer never seen (known only by its application) counts as not seen.
        if (row.LastSeen.isValid() && row.LastSeen.secsTo(now) < qint64(filter.NotSeenDays) * 86400)
            return false;
    }
    // InLan is only filled from a report, so a row known by its application alone cannot be called
    // an internet computer and is left out.
    if (filter.InternetOnly && (!row.Reported || row.InLan)) return false;
    if (filter.PendingOnly && row.Approval != TApproval::Pending) return false;
    // One hit in any of the five fields is enough, while case is ignored; version and warehouse
    // have exact filters of their own above.
    if (!filter.Text.isEmpty()) {
        const QString text = filter.Text;
        const bool found = row.Name.contains(text, Qt::CaseInsensitive) ||
                           row.User.contains(text, Qt::CaseInsensitive) ||
                           row.Macs.contains(text, Qt::CaseInsensitive) ||
                           row.Address.contains(text, Qt::CaseInsensitive) ||
                           row.Note.contains(text, Qt::CaseInsensitive);
        if (!found) return false;
    }
    return true;
}

// Rows without a report have no version and are not counted, so the numbers add up to the
// reporting computers in `rows`.
std::vector<std::pair<QString, int>> CountByVersion(const std::vector<const TComputerRow*>& rows) {
    std::map<QString, int> counts;
    for (const TComputerRow* row : rows)
        if (row->Reported) ++counts[row->Version];
    return Sorted(counts);
}

std::vector<std::pair<QString, int>> CountByPackage(const std::vector<const TComputerRow*>& rows) {
    std::map<QString, int> counts;
    for (const TComputerRow* row : rows) {
        // The set counts a computer once per version: two warehouses both at 1.2 add one to 1.2,
        // while 1.2 and 1.3 add one to each. The sum can thus exceed the number of computers.
        // Warehouses without a version are counted under the empty text.
        std::set<QString> versions;
        for (const TWarehouseState& w : row->Warehouses) versions.insert(w.PkgVersion);
        for (const QString& v : versions) ++counts[v];
    }
    return Sorted(counts);
}

QString ApprovalText(const TComputerRow& row) {
    QString text;
    // Without a decision there is no signature to speak of, so None and Pending return at once and
    // only the two decided states go on to the suffix.
    switch (row.Approval) {
        case TApproval::None:
            return QString();
        case TApproval::Pending:
            return QStringLiteral("待审核");
        case TApproval::Approved:
            text = QStringLiteral("已批准");
            break;
        case TApproval::Refused:
            text = QStringLiteral("已拒绝");
            break;
    }
    switch (row.ApprovalSignature) {
        case TApprovalSignature::Unsigned:
            return text + QStringLiteral("（未签名）");
        case TApprovalSignature::Invalid:
            return text + QStringLiteral("（签名无效）");
        // Signed is the expected state and gets no suffix; only a missing or invalid signature is
        // pointed out.
        default:
            return text;
    }
}

QString WarehousesText(const TComputerRow& row) {
    QStringList parts;
    for (const TWarehouseState& w : row.Warehouses) {
        QString part = w.WhName;
        if (!w.PkgVersion.isEmpty()) part += QStringLiteral(" ") + w.PkgVersion;
        // Without an entry time the warehouse is only installed, so no outcome is given. With one,
        // an empty outcome means success, as Entered records it, and any other text is the reason
        // for the failure.
        if (w.LastEntry.isValid()) {
            part += QStringLiteral("，") + TimeText(w.LastEntry) +
                    (w.LastOutcome.isEmpty() ? QStringLiteral(" 进入成功")
                                             : QStringLiteral(" 失败：") + w.LastOutcome);
        }
        parts << part;
    }
    return parts.join(QStringLiteral("；"));
}

QByteArray ComputersCsv(const std::vector<const TComputerRow*>& rows) {
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding; without it
    // the Chinese text may be misread.
    QByteArray out = QByteArrayLiteral("\xEF\xBB\xBF");
    // These fourteen titles must stay in the order of the values passed to line() below, because
    // nothing but position ties them together.
    const QStringList header = {
        QStringLiteral("电脑名"),   QStringLiteral("MAC地址"),  QStringLiteral("Windows用户"),
        QStringLiteral("程序版本"), QStringLiteral("签名密钥"), QStringLiteral("IP地址"),
        QStringLiteral("网络"),     QStringLiteral("仓库"),     QStringLiteral("最后错误"),
        QStringLiteral("首次启动"), QStringLiteral("最后启动"), QStringLiteral("最后在线"),
        QStringLiteral("授权"),     QStringLiteral("申请说明")};
    // The header and the data rows share this encoder, so quoting is the same for both. Line
    // breaks inside a cell stay within its quotes and do not end the row.
    auto line = [&out](const QStringList& fields) {
        QList<QByteArray> encoded;
        for (const QString& f : fields) encoded << CsvField(f);
        out += encoded.join(',') + QByteArrayLiteral("\r\n");
    };
    line(header);
    for (const TComputerRow* row : rows) {
        // The network column stays blank for a computer that never reported, since its InLan value
        // would otherwise read as the wide-area network.
        line({row->Name, row->Macs, row->User, row->Version, row->SignState, row->Address,
              row->Reported ? (row->InLan ? QStringLiteral("局域网") : QStringLiteral("广域网"))
                            : QString(),
              WarehousesText(*row), row->LastError, TimeText(row->FirstStart),
              TimeText(row->LastStart), TimeText(row->LastSeen), ApprovalText(*row), row->Note});
    }
    return out;
}
