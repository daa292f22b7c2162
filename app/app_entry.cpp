#include "app_entry.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "app_logger.h"
#include "app_utils.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "widget_hooks.h"
#include "win_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowUnhandledError(std::current_exception());
        return false;
    }
}

QStringList CommandLineArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

void InitProcessGlobals(const QStringList& args) {
    SetAppOptions(ParseAppOptions(args));
    ForceAppDataFolder();
    CreateAppConfig();
}

void InitApplicationGlobals(TApplication& app) {
    // The platform's own argument list is exact where argv is not (Windows).
    SetAppOptions(ParseAppOptions(QCoreApplication::arguments().mid(1)));
    app.setApplicationName(QString::fromLatin1(AppTitle));
    app.setApplicationDisplayName(QString::fromLatin1(AppTitle));
    InstallWidgetHooks();
    CreatePrompt();
    const int fd = win_utils::TerminationSignalFd();
    if (fd >= 0) {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            win_utils::DrainTerminationSignals();
            RequestTermination();
        });
    }
}

void RunUpgradeBranch() {
    fmPrompt()->ShowPrompt(QStringLiteral("正在升级，请稍候..."));
    // Gives the old process time to end and release its executable.
    DelayWithMessages(5000);
    const QString self = ExeFullPath();
    Logger().Info(QStringLiteral(">>>程序开始运行 %s"), {self});
    Logger().Info(QStringLiteral("正在运行升级的临时文件"));
    const QString target = AppDataFolder() + ExeFileName();
    Logger().Info(QStringLiteral("准备复制临时文件到目标位置：%s"), {target});
    if (!win_utils::CopyFileWithWait(self.toStdString(), target.toStdString(), 5000)) {
        Logger().Error(QStringLiteral("复制临时文件到目标位置失败：%s"), {target});
        MsgBox::ShowError(QStringLiteral("复制文件到目标位置失败"));
    } else {
        Logger().Info(QStringLiteral("复制临时文件到目标位置成功：%s"), {target});
        Logger().Info(QStringLiteral("准备启动目标文件：%s"), {target});
        std::string error;
        const std::string argument = "--delete=\"" + self.toStdString() + "\"";
        if (win_utils::LaunchProcess(target.toStdString(), {argument}, error)) {
            Logger().Info(QStringLiteral("启动目标文件成功：%s"), {target});
        } else {
            Logger().Error(QStringLiteral("启动目标文件失败：%s"), {QString::fromStdString(error)});
            MsgBox::ShowError(QStringLiteral("启动目标文件失败"));
        }
    }
    fmPrompt()->HidePrompt();
}

QString DeleteRefusal(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("没有给出文件名");
    const QFileInfo target(path);
    if (!target.exists()) return QStringLiteral("文件不存在");
    if (!target.isFile()) return QStringLiteral("不是文件");
    const QString self = QFileInfo(QDir::fromNativeSeparators(ExeFullPath())).canonicalFilePath();
    if (self.isEmpty() || target.canonicalFilePath() == self)
        return QStringLiteral("是正在运行的程序");
    return QString();
}

void RunDeleteStep(const QString& path) {
    Logger().Info(QStringLiteral("准备删除升级临时文件：%s"), {path});
    const QString refusal = DeleteRefusal(path);
    if (!refusal.isEmpty()) {
        Logger().Error(QStringLiteral("拒绝删除升级临时文件：%s（%s）"), {path, refusal});
        return;
    }
    if (fmPrompt()) fmPrompt()->ShowPrompt(QStringLiteral("等待删除临时文件，请稍候..."));
    int elapsed = 0;
    while (elapsed < 5000 && !win_utils::DeleteFileUtf8(path.toStdString())) {
        DelayWithMessages(500);
        elapsed += 500;
    }
    // The prompt stays up: the start-up sequence takes it over.
}

void ShutdownProcessGlobals() {
    DestroyPrompt();
    DestroyAppConfig();
    ShutdownLogger();
}
