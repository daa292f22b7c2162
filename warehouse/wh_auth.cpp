// Client computer authorization: a computer that reaches the warehouse servers over the
// internet needs an administrator's approval of one of its MAC addresses in authorized_client.
#include "wh_db.h"

#include "client_approval.h"

#include "msg_box.h"
#include "nwk_env.h"
#include "win_utils.h"

#include <memory>

namespace {

// Spaces and control characters at both ends go; a description is never only blanks.
QString TrimBlanks(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first).unicode() <= 0x20) ++first;
    while (last > first && text.at(last - 1).unicode() <= 0x20) --last;
    return text.mid(first, last - first);
}

void BindMacs(TSQLQuery& query, const TNetworkEnv& env) {
    for (int i = 0; i < env.Count(); ++i)
        query.ParamByName(TNetworkEnv::MacParamName(i)).SetString(env[i]);
}

}  // namespace

TAuthState TWhDBList::CheckAuthorization() {
    const TNetworkEnv& env = NetworkEnv();
    // No address: the user was told when the addresses were read, and the program is ending.
    if (env.Count() == 0) return asNone;
    // The rows in the order the server returns them; the master transaction's end action
    // commits. Only a read: on a master cluster, a node lost meanwhile leaves it to another
    // node.
    std::vector<TAuthRow> rows;
    RunReadAgain(Conn, [&] {
        rows.clear();
        InTransaction(Conn, [&](TSQLQuery& query) {
            query.SetSQL(QStringLiteral("SELECT authorized, mac_addr FROM authorized_client "
                                        "WHERE mac_addr in (") +
                         env.MacListSql() + QStringLiteral(")"));
            BindMacs(query, env);
            query.Open();
            for (; !query.Eof(); query.Next()) {
                TAuthRow row;
                row.Mac = query.Fields(1).AsString();
                if (!query.Fields(0).IsNull()) row.Authorized = query.Fields(0).AsLargeInt();
                rows.push_back(row);
            }
        });
    });
    // The first decided row counts; whether an approval needs the administrator's signature
    // is the site's setting.
    return DecideAuthorization(Conn, rows, Signature::BuiltInPublicKey());
}

bool TWhDBList::IsAuthorized() {
    // On the local network of any warehouse server no approval is needed, whichever
    // warehouse is being entered.
    if (AnyInLan()) return true;
    switch (CheckAuthorization()) {
        case asNone:
            if (MsgBox::Show(MsgBox::Kind::Information,
                             QStringLiteral("您正在使用的这台电脑没有被授权使用仓库管理软件，但是可"
                                            "以为这台电脑申请授权。\r\n"
                                            "现在申请吗？"),
                             MsgBox::Buttons::YesNo, MsgBox::Answer::Yes) == MsgBox::Answer::Yes) {
                ApplyAuthorization();
            }
            return false;
        case asPending:
            MsgBox::ShowInfo(QStringLiteral(
                "您已经申请了在这台电脑上使用仓库管理软件，但是管理员还没有审核通过。\r\n"
                "请通知管理员尽快处理。"));
            return false;
        case asGranted:
            return true;
        case asDenied:
            MsgBox::ShowInfo(QStringLiteral("管理员禁止了在这台电脑上使用仓库管理软件。"));
            return false;
    }
    return false;
}

void TWhDBList::ApplyAuthorization() {
    const TNetworkEnv& env = NetworkEnv();
    // Only reachable while the program is already ending for want of an address: an
    // application without an address would be a statement without values.
    if (env.Count() == 0) return;

    QString note;
    for (;;) {
        QString value;
        if (!MsgBox::InputQuery(QStringLiteral("请输入"),
                                QStringLiteral("这台电脑的说明(例如：张三的笔记本电脑)"), value))
            return;
        note = TrimBlanks(value);
        if (!note.isEmpty()) break;
        MsgBox::ShowInfo(QStringLiteral("说明不能为空"));
    }

    const QString computerName = QString::fromStdString(win_utils::ComputerName());
    const std::int32_t applyId = TNetworkEnv::ApplyId(env.Macs);

    // One value line per address, all of one application; a row whose address is already
    // there replaces the old one.
    QString sql = QStringLiteral(
        "REPLACE INTO authorized_client(apply_id, mac_addr, computer_name, computer_note, "
        "apply_date) values\n");
    for (int i = 0; i < env.Count(); ++i) {
        sql += QStringLiteral("(:apply_id, :") + TNetworkEnv::MacParamName(i) +
               (i + 1 < env.Count() ? QStringLiteral(", :computer_name, :computer_note, NOW()),\n")
                                    : QStringLiteral(", :computer_name, :computer_note, NOW());"));
    }

    // REPLACE writes the same rows again: run again after a conflict with another node's
    // commit, and after a lost connection (the application may have been stored already).
    TRetryPolicy policy;
    policy.AfterLostConnection = true;
    RunTransactionAgain(
        Conn,
        [&] {
            InTransaction(Conn, [&](TSQLQuery& query) {
                query.SetSQL(sql);
                query.ParamByName(QStringLiteral("apply_id")).SetInteger(applyId);
                BindMacs(query, env);
                query.ParamByName(QStringLiteral("computer_name")).SetString(computerName);
                query.ParamByName(QStringLiteral("computer_note")).SetString(note);
                query.ExecSQL();
            });
        },
        policy);

    MsgBox::ShowInfo(QStringLiteral("申请已经发出，您可以电话通知管理员尽快审核通过"));
}
