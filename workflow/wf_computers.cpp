/*
 * Runs the administrator's reads and writes on the master database through MasterWork. Loading
 * returns the rows and logs how many are pending; the two writing workflows obtain a key from
 * PublishingKey before touching the database and log only after the write returns.
 */
#include "wf_computers.h"

#include "app_error.h"
#include "app_format.h"
#include "app_logger.h"
#include "client_approval.h"
#include "dm.h"

TComputerList TLoadComputers::Run(const TProgressEvent& onProgress) {
    TComputerList list;
    const TProgressEvent shown = Progress();
    MasterWork(QStringLiteral("正在读取电脑列表..."), [&] {
        list = LoadComputers(fmDM()->MasterDB, Signature::BuiltInPublicKey(),
                             [&](const QString& format, int percent) {
                                 // The caller's callback may be empty; the window's display is
                                 // updated either way.
                                 if (onProgress) onProgress(format, percent);
                                 shown(format, percent);
                             });
    });
    int pending = 0;
    for (const TComputerRow& row : list.Rows)
        if (row.Approval == TApproval::Pending) ++pending;
    Logger().Info(QStringLiteral("电脑列表：%d 台电脑，%d 个待审核的申请"),
                  {int(list.Rows.size()), pending});
    return list;
}

bool TDecideApplication::Run(const QStringList& macs, int decision) {
    // An empty selection also gives false, before any key is asked for.
    if (macs.isEmpty()) return false;
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key) return false;
    CheckPoint();
    MasterWork(QStringLiteral("正在保存审核结果..."), [&] {
        // An engaged but invalid key means the program has no built-in public key; the decision is
        // then written with a null key.
        WriteDecision(fmDM()->MasterDB, macs, decision, key->IsValid() ? &*key : nullptr);
    });
    Logger().Info(decision == 1 ? QStringLiteral("批准了电脑的授权申请：%s")
                                : QStringLiteral("拒绝了电脑的授权申请：%s"),
                  {macs.join(QStringLiteral(", "))});
    return true;
}

bool TRequireSignedApprovals::Run(bool required) {
    // Tested first because PublishingKey would return an invalid key here without asking, and the
    // false below would look like a cancelled choice.
    if (Signature::BuiltInPublicKey().isEmpty())
        throw EAppError(QStringLiteral("本程序没有发布密钥，不能签名"));
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key || !key->IsValid()) return false;
    CheckPoint();
    MasterWork(QStringLiteral("正在保存设置..."),
               [&] { WritePolicyStatement(fmDM()->MasterDB, required, *key); });
    Logger().Info(required ? QStringLiteral("本站点从现在起只承认管理员签名的授权")
                           : QStringLiteral("本站点从现在起也承认没有签名的授权"));
    return true;
}
