// The main window: its form, the start-up sequence, the warehouse status display and the
// progress display.
#include "main.h"

#include "app_cfg.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"
#include "dlg_master_settings.h"
#include "dm.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "ui_main.h"
#include "wf_enter.h"
#include "wf_report.h"
#include "wf_selfinstall.h"
#include "wf_servers.h"
#include "wf_update.h"
#include "wh_db.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

TfmMain* g_instance = nullptr;

// The window's font: the light weight of the Windows CJK face, or an installed CJK face
// where that one is missing.
const QStringList kFontFamilies = {
    QStringLiteral("微软雅黑 Light"),      QStringLiteral("Microsoft YaHei Light"),
    QStringLiteral("Noto Sans CJK SC"),    QStringLiteral("Noto Sans SC"),
    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Droid Sans Fallback")};

const QColor kSilver(0xC0, 0xC0, 0xC0);
const QColor kGreen(0x00, 0x80, 0x00);

void SetColor(QWidget* w, QPalette::ColorRole role, const QColor& color) {
    QPalette pal = w->palette();
    pal.setColor(role, color);
    w->setPalette(pal);
}

void SetTextColor(QWidget* w, const QColor& color) {
    QPalette pal = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::WindowText, color);
        pal.setColor(group, QPalette::ButtonText, color);
        pal.setColor(group, QPalette::Text, color);
    }
    w->setPalette(pal);
}

QColor ToolTipBackground() {
    return QApplication::palette().color(QPalette::ToolTipBase);
}
QColor GrayText() {
    return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}
QColor DefaultPanelColor() {
    return QApplication::palette().color(QPalette::Window);
}

// A hint that shows the text as it stands, never as markup.
QString PlainHint(const QString& text) {
    if (text.isEmpty()) return QString();
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

// The first speed button below `parent` whose caption is `caption`: children in their order,
// each container searched before its next sibling.
QToolButton* FindSpeedButton(QObject* parent, const QString& caption) {
    for (QObject* child : parent->children()) {
        if (auto* button = qobject_cast<QToolButton*>(child); button && button->text() == caption)
            return button;
        if (QToolButton* found = FindSpeedButton(child, caption)) return found;
    }
    return nullptr;
}

// Runs `step` when the scope ends, also when it ends with an error.
template <class F>
class TFinally {
public:
    explicit TFinally(F step) : FStep(std::move(step)) {}
    ~TFinally() { FStep(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F FStep;
};

}  // namespace

TfmMain::TfmMain(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TfmMain>()) {
    g_instance = this;
    // The glyphs are compiled into this static library: registered before the form uses them.
    Q_INIT_RESOURCE(main);
    // The master connection starts first, on its worker: it is under way while the form is
    // built.
    if (fmDM()) fmDM()->ConnectAsync();
    // The window's font with its fall-backs, which the form file cannot carry, comes first:
    // the form's widgets are made with it and measured once, not again after a change.
    QFont font;
    font.setFamilies(kFontFamilies);
    font.setPixelSize(16);
    setFont(font);
    ui->setupUi(this);
    setObjectName(QStringLiteral("fmMain"));
    // Single border: not resizable, system menu and minimise button only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(795, 535);

    Panel1 = ui->Panel1;
    sbtRetestServers = ui->sbtRetestServers;
    sbtDownloadSelf = ui->sbtDownloadSelf;
    sbtInstallSelf = ui->sbtInstallSelf;
    sbtDelTestFileOnServer = ui->sbtDelTestFileOnServer;
    sbtUploadWhSoftware = ui->sbtUploadWhSoftware;
    sbtUploadSelf = ui->sbtUploadSelf;
    sbtCheckBarCodes = ui->sbtCheckBarCodes;
    lbRandomPasswdEnabled = ui->lbRandomPasswdEnabled;
    gbxOEM = ui->gbxOEM;
    scbOEM = ui->scbOEM;
    pnWhBtnsContainer = ui->pnWhBtnsContainer;
    Panel2 = ui->Panel2;
    Panel3 = ui->Panel3;
    Panel4 = ui->Panel4;
    Panel5 = ui->Panel5;
    sbtEnterWhDJY = ui->sbtEnterWhDJY;
    sbtEnterWhLS = ui->sbtEnterWhLS;
    sbtEnterWhYW = ui->sbtEnterWhYW;
    sbtEnterWhSZ = ui->sbtEnterWhSZ;
    lbStatusDJY = ui->lbStatusDJY;
    lbStatusLS = ui->lbStatusLS;
    lbStatusYW = ui->lbStatusYW;
    lbStatusSZ = ui->lbStatusSZ;
    chbAllowEnterSpecifiedWHOnly = ui->chbAllowEnterSpecifiedWHOnly;
    cbxWhList = ui->cbxWhList;
    lbProgress = ui->lbProgress;
    ProgressBar1 = ui->ProgressBar1;

    // Design values that the form file cannot carry: colours, and the fonts of the
    // warehouse panels.
    SetTextColor(this, Qt::black);
    SetTextColor(sbtUploadWhSoftware, Qt::red);
    SetTextColor(lbRandomPasswdEnabled, Qt::red);
    SetColor(lbRandomPasswdEnabled, QPalette::Window, ToolTipBackground());
    SetColor(lbProgress, QPalette::Window, ToolTipBackground());
    const QColor captions[] = {QColor(0, 0, 0xFF), QColor(0x80, 0x80, 0), QColor(0x80, 0, 0),
                               QColor(0x80, 0, 0x80)};
    QToolButton* buttons[] = {sbtEnterWhDJY, sbtEnterWhLS, sbtEnterWhYW, sbtEnterWhSZ};
    QLabel* labels[] = {lbStatusDJY, lbStatusLS, lbStatusYW, lbStatusSZ};
    QFrame* panels[] = {Panel2, Panel3, Panel4, Panel5};
    for (int i = 0; i < 4; ++i) {
        SetColor(panels[i], QPalette::Window, kSilver);
        QFont bold = buttons[i]->font();
        bold.setBold(true);
        bold.setPixelSize(24);
        buttons[i]->setFont(bold);
        SetTextColor(buttons[i], captions[i]);
        QFont status = labels[i]->font();
        status.setPixelSize(15);
        labels[i]->setFont(status);
    }
    auto* oemLayout = new QVBoxLayout(scbOEM->widget());
    oemLayout->setContentsMargins(8, 8, 8, 8);
    oemLayout->setSpacing(8);
    oemLayout->addStretch(1);
    pnWhBtnsContainer->installEventFilter(this);

    ConnectHandlers();
    FormCreate();
}

TfmMain::~TfmMain() {
    FormDestroy();
    if (g_instance == this) g_instance = nullptr;
}

TfmMain* TfmMain::Instance() {
    return g_instance;
}

void TfmMain::ConnectHandlers() {
    auto on = [this](QToolButton* button, void (TfmMain::*handler)()) {
        connect(button, &QToolButton::clicked, this,
                GuardedSlot([this, handler] { (this->*handler)(); }));
    };
    on(sbtRetestServers, &TfmMain::sbtRetestServersClick);
    on(sbtDownloadSelf, &TfmMain::sbtDownloadSelfClick);
    on(sbtInstallSelf, &TfmMain::sbtInstallSelfClick);
    on(sbtDelTestFileOnServer, &TfmMain::sbtDelTestFileOnServerClick);
    on(sbtUploadWhSoftware, &TfmMain::sbtUploadWhSoftwareClick);
    on(sbtUploadSelf, &TfmMain::sbtUploadSelfClick);
    on(sbtCheckBarCodes, &TfmMain::sbtCheckBarCodesClick);
    on(sbtEnterWhDJY, &TfmMain::sbtEnterWhDJYClick);
    on(sbtEnterWhLS, &TfmMain::sbtEnterWhLSClick);
    on(sbtEnterWhYW, &TfmMain::sbtEnterWhYWClick);
    on(sbtEnterWhSZ, &TfmMain::sbtEnterWhSZClick);
    connect(chbAllowEnterSpecifiedWHOnly, &QCheckBox::clicked, this,
            GuardedSlot([this] { chbAllowEnterSpecifiedWHOnlyClick(); }));
    connect(cbxWhList, &QComboBox::activated, this, GuardedSlot([this] { cbxWhListSelect(); }));
}

void TfmMain::FormCreate() {
    setWindowTitle(Format(
        QStringLiteral("%s_%s【版本：%s】"),
        {QString::fromLatin1(AppTitle), QStringLiteral("Win64"), QString::fromLatin1(AppVersion)}));
    gbxOEM->setVisible(true);
    // Another spelling of the installed file (a link, the case of letters on Windows) is the
    // installed place too.
    sbtInstallSelf->setVisible(!RunsFromInstalledPlace());
    lbRandomPasswdEnabled->setVisible(true);
    const bool adm = AppOptions().Adm;
    sbtUploadSelf->setVisible(adm);
    CreateComputersButton();
    sbtDelTestFileOnServer->setVisible(false);
    const QString package =
        JoinPath(QFileInfo(ExeFullPath()).absolutePath(), QStringLiteral("仓库软件.zip"));
    sbtUploadWhSoftware->setVisible(adm && QFileInfo(package).isFile());
    WarehouseSlots = {{{sbtEnterWhDJY, lbStatusDJY},
                       {sbtEnterWhLS, lbStatusLS},
                       {sbtEnterWhYW, lbStatusYW},
                       {sbtEnterWhSZ, lbStatusSZ}}};
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    if (fmDM()) fmDM()->ConnectAsync();
}

bool TfmMain::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        FormActivate();
    } else if (int(e->type()) == WM_STARTUP) {
        GuardedSlot([this] { StartupSequence(); })();
        return true;
    } else if (int(e->type()) == WM_START_UPGRADE) {
        GuardedSlot([this] { StartUpgrade(); })();
        return true;
    }
    return QWidget::event(e);
}

void TfmMain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Without a window manager the window is never activated: the first showing starts
    // the start-up as well.
    FormActivate();
}

void TfmMain::FormActivate() {
    if (FStartupPosted) return;
    FStartupPosted = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_STARTUP)));
}

void TfmMain::closeEvent(QCloseEvent* e) {
    if (FWorkflow) {
        // The workflow stops at its next safe point when the user confirms; the window then
        // closes.
        e->ignore();
        if (FCloseAfterWorkflow) return;
        try {
            if (MsgBox::Show(MsgBox::Kind::Confirmation,
                             QStringLiteral("正在进行的操作尚未完成，确定要退出吗？"),
                             MsgBox::Buttons::YesNo, MsgBox::Answer::No) != MsgBox::Answer::Yes)
                return;
        } catch (...) {
            // The program is ending anyway: the workflow stops as well.
        }
        FCloseAfterWorkflow = true;
        if (FWorkflow) FWorkflow->Cancel();
        // The program ends: what would come after the workflow (the rest of a start-up, an
        // automatic entry) starts nothing, and no second question comes.
        RequestTermination();
        return;
    }
    FormClose();
    e->accept();
    // Closed at any moment (during the connect, the start-up or a wait), the program ends:
    // nothing that was waiting goes on in a window nobody sees.
    RequestTermination();
}

void TfmMain::FormClose() {
    hide();
    // A short while only: a test of a server that never answers is left to its worker, which
    // the end of the program ends.
    if (WarehouseList) WarehouseList->WaitAllTests(TWhDBList::CloseWaitMs);
}

void TfmMain::FormDestroy() {
    if (fmDM()) fmDM()->OnNewVersion = nullptr;
    WarehouseList.reset();
    // Its writes still queued go out with the data module; a later window starts its own.
    StopClientReport();
}

bool TfmMain::eventFilter(QObject* watched, QEvent* e) {
    if (watched == pnWhBtnsContainer && e->type() == QEvent::Resize) pnWhBtnsContainerResize();
    return QWidget::eventFilter(watched, e);
}

void TfmMain::pnWhBtnsContainerResize() {
    Logger().Info(QStringLiteral(">>> pnWhBtnsContainerResize"));
    QWidget* container = Panel2->parentWidget();
    const QRect client = container->contentsRect();
    const int hGap = (client.width() - 2 * Panel2->width()) / 3;
    const int vGap = (client.height() - 2 * Panel2->height()) / 4;
    Panel2->move(hGap, vGap);
    Panel3->move(container->width() - hGap - Panel3->width(), vGap);
    Panel4->move(hGap, container->height() - vGap - Panel4->height());
    Panel5->move(Panel3->x(), Panel4->y());
    Logger().Info(QStringLiteral("<<< pnWhBtnsContainerResize"));
}

void TfmMain::StartupSequence() {
    FStartupRunning = true;
    TFinally ended([this] { FStartupRunning = false; });
    CleanUpAfterUpgrade();

    bool connected = false;
    if (fmDM()) {
        setEnabled(false);
        TFinally enable([this] {
            if (fmPrompt()) fmPrompt()->HidePrompt();
            setEnabled(true);
        });
        // After a failed connect the master settings may be corrected and the connect tried
        // again.
        connected = AwaitConnection(*fmDM());
    }
    if (TerminationRequested()) return;
    if (!connected) {
        MsgBox::ShowError(QStringLiteral("连接服务器失败，程序无法运行"));
        RequestTermination();
        return;
    }

    // Off the window's thread, like every read of the master's: a master that stops
    // answering leaves the window answering, and ends in its error.
    // When no newer version is stored, the warehouse list is read in the same trip to the
    // worker, so its tests start one hand-over sooner; otherwise only after the question.
    QString stored;
    std::unique_ptr<TWhDBList> list;
    ResetAllWarehouseStatus();
    TMasterRead read(*this, QStringLiteral("正在连接服务器..."));
    RunWorkflow(read, [&] {
        read.Run([this, &stored, &list] {
            stored = fmDM()->GetSelfVersion();
            if (!IsNewerVersion(QString::fromLatin1(AppVersion), stored)) list = NewWarehouseList();
        });
    });
    if (TerminationRequested()) return;
    if (IsNewerVersion(QString::fromLatin1(AppVersion), stored)) {
        ShowNewVersion(true);
        if (MsgBox::Show(MsgBox::Kind::Confirmation, QStringLiteral("发现新版本，现在升级吗？"),
                         MsgBox::Buttons::YesNo, MsgBox::Answer::Yes) == MsgBox::Answer::Yes) {
            FStartupWaitsForUpgrade = true;
            QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_START_UPGRADE)));
            return;
        }
    }
    // Closed while the question or the version check waited.
    if (TerminationRequested()) return;
    StartupFromWarehouseList(std::move(list));
}

std::unique_ptr<TWhDBList> TfmMain::NewWarehouseList() {
    // The records start their tests here: their notices wait for the window's thread.
    const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
    return std::make_unique<TWhDBList>(fmDM()->MasterDB, [this](TWhDB* record) {
        // Called from the list's notices: nothing may unwind into them.
        GuardedSlot([this, record] { OnWarehouseStatus(record); })();
    });
}

void TfmMain::BuildWarehouseList(std::unique_ptr<TWhDBList> list) {
    if (!list) {
        ResetAllWarehouseStatus();
        TMasterRead read(*this, QStringLiteral("正在读取仓库列表..."));
        RunWorkflow(read, [&] { read.Run([this, &list] { list = NewWarehouseList(); }); });
    }
    // The program is ending, or another workflow held the gate.
    if (!list) return;
    WarehouseList = std::move(list);
    FillWarehouseControls();
    ShowKnownStatuses();
    StartClientReport();
    if (fmDM()) fmDM()->OnNewVersion = [this](QObject*) { ShowNewVersion(true); };
}

void TfmMain::ShowKnownStatuses() {
    // A test that ended before its button was there reported to nobody.
    QStringList names;
    std::vector<TWhDB*> records;
    WarehouseList->FillStrings(names, records);
    for (TWhDB* record : records) {
        if (!record->IsTesting()) OnWarehouseStatus(record);
    }
}

void TfmMain::StartupFromWarehouseList(std::unique_ptr<TWhDBList> list) {
    FStartupWaitsForUpgrade = false;
    BuildWarehouseList(std::move(list));
    if (!WarehouseList || TerminationRequested()) return;

    const QString fixed = AppConfig().GetValue(QStringLiteral("FIXED_WH"));
    TWhDB* record = fixed.isEmpty() ? nullptr : WarehouseList->FindByName(fixed);
    if (chbAllowEnterSpecifiedWHOnly->isChecked() && record) {
        // The launcher's work ends with the automatic entry: the new-version notice has
        // nothing to offer.
        if (fmDM()) fmDM()->OnNewVersion = nullptr;
        EnterFixedWarehouse(record);
        return;
    }
    ShowNewVersion(false);
    // The administrator is told of stored files that the launchers would refuse, once the
    // window is up.
    if (AppOptions().Adm)
        QTimer::singleShot(0, this, GuardedSlot([this] { OfferToSignStoredFiles(); }));
}

void TfmMain::EnterFixedWarehouse(TWhDB* record) {
    TFinally done([] {
        // Entered or not: the launcher's work ends with the automatic entry.
        RequestTermination();
    });
    TEnterWarehouse entry(*this, *WarehouseList, record->wh_name, false);
    try {
        RunWorkflow(entry, [this, &entry] {
            FAutoEntering = true;
            TFinally autoDone([this] { FAutoEntering = false; });
            try {
                entry.RunFixed();
            } catch (...) {
                ReportEntry(entry.Name(), EntryOutcome(std::current_exception()));
                throw;
            }
            ReportEntry(entry.Name(), FEndAfterWorkflow ? QStringLiteral("未授权") : QString());
        });
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
}

void TfmMain::FillWarehouseControls() {
    QStringList names;
    std::vector<TWhDB*> records;
    WarehouseList->FillStrings(names, records);
    {
        const QSignalBlocker block(cbxWhList);
        cbxWhList->clear();
        cbxWhList->addItems(names);
        const QString fixed = AppConfig().GetValue(QStringLiteral("FIXED_WH"));
        cbxWhList->setCurrentIndex(fixed.isEmpty() ? -1 : int(names.indexOf(fixed)));
    }
    const bool selected = cbxWhList->currentIndex() >= 0;
    chbAllowEnterSpecifiedWHOnly->setEnabled(!selected);
    chbAllowEnterSpecifiedWHOnly->setChecked(selected);
    cbxWhList->setVisible(chbAllowEnterSpecifiedWHOnly->isChecked());
    cbxWhList->setEnabled(chbAllowEnterSpecifiedWHOnly->isEnabled());

    QWidget* box = scbOEM->widget();
    auto* layout = static_cast<QVBoxLayout*>(box->layout());
    for (TWhDB* record : records) {
        if (!record->IsOEM()) continue;
        auto* button = new QToolButton(box);
        button->setObjectName(QStringLiteral("sbtOEM"));
        button->setText(record->wh_name);
        button->setEnabled(false);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setFixedHeight(2 * button->fontMetrics().height());
        layout->insertWidget(layout->count() - 1, button);
        connect(button, &QToolButton::clicked, this,
                GuardedSlot([this, button] { sbtOEMClick(button); }));
    }
}

QList<QToolButton*> TfmMain::OEMButtons() const {
    QList<QToolButton*> buttons;
    QLayout* layout = scbOEM->widget()->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* button = qobject_cast<QToolButton*>(layout->itemAt(i)->widget()))
            buttons << button;
    return buttons;
}

QFrame* TfmMain::SlotPanel(int index) const {
    return qobject_cast<QFrame*>(WarehouseSlots.at(std::size_t(index)).Button->parentWidget());
}

void TfmMain::ResetWarehouseStatus(const QString& name) {
    for (std::size_t i = 0; i < WarehouseSlots.size(); ++i) {
        const TWarehouseSlot& slot = WarehouseSlots[i];
        if (slot.Button->text() != name) continue;
        QFrame* panel = SlotPanel(int(i));
        slot.Button->setEnabled(false);
        slot.Label->setText(QStringLiteral("正在测试连接..."));
        SetColor(panel, QPalette::Window, DefaultPanelColor());
        slot.Label->setFont(panel->font());
        slot.Label->setPalette(panel->palette());
        break;
    }
    repaint();
}

void TfmMain::ResetAllWarehouseStatus() {
    for (const TWarehouseSlot& slot : WarehouseSlots) ResetWarehouseStatus(slot.Button->text());
    // Out of the window at once (no search by caption finds it again), freed by the event loop.
    for (QToolButton* button : OEMButtons()) {
        button->hide();
        button->setParent(nullptr);
        button->deleteLater();
    }
}

void TfmMain::OnWarehouseStatus(TWhDB* sender) {
    QToolButton* button = FindSpeedButton(this, sender->wh_name);
    if (!button) return;
    const bool connected = sender->IsConnected();
    // Each change of a warehouse's state in the log: what support reads when one stays gray.
    const QString state = connected
                              ? sender->StatusText()
                              : Format(QStringLiteral("%s（%s）"),
                                       {sender->StatusText(), sender->LastError.simplified()});
    QString& logged = FLoggedStatus[sender->wh_name];
    if (logged != state) {
        logged = state;
        Logger().Info(QStringLiteral("仓库“%s”：%s"), {sender->wh_name, state});
    }
    button->setEnabled(connected);
    auto* panel = qobject_cast<QFrame*>(button->parentWidget());
    if (!panel || panel == scbOEM->widget()) return;
    SetColor(panel, QPalette::Window, connected ? ToolTipBackground() : kSilver);
    QLabel* label = nullptr;
    for (QObject* child : panel->children()) {
        auto* each = qobject_cast<QLabel*>(child);
        if (each && each->property("tag").toInt() == 1) {
            label = each;
            break;
        }
    }
    if (!label) return;
    label->setText(sender->StatusText());
    QFont font = label->font();
    font.setBold(sender->InLan);
    font.setPointSize(sender->InLan ? 11 : 10);
    label->setFont(font);
    SetTextColor(label, connected ? kGreen : GrayText());
    // The status line reads the same while a workflow holds the buttons disabled.
    QPalette pal = label->palette();
    pal.setColor(QPalette::Disabled, QPalette::WindowText, connected ? kGreen : GrayText());
    label->setPalette(pal);
    label->setToolTip(PlainHint(sender->LastError));
}

void TfmMain::chbAllowEnterSpecifiedWHOnlyClick() {
    // A click that reached the switch while a workflow runs changes nothing.
    if (FWorkflow) return;
    cbxWhList->setVisible(chbAllowEnterSpecifiedWHOnly->isChecked());
    const bool fixed = !cbxWhList->isHidden() && cbxWhList->currentIndex() >= 0;
    AppConfig().SetValue(QStringLiteral("FIXED_WH"), fixed ? cbxWhList->currentText() : QString());
}

void TfmMain::cbxWhListSelect() {
    if (FWorkflow) return;
    const bool selected = cbxWhList->currentIndex() >= 0;
    AppConfig().SetValue(QStringLiteral("FIXED_WH"),
                         selected ? cbxWhList->currentText() : QString());
    chbAllowEnterSpecifiedWHOnly->setChecked(selected);
}

void TfmMain::EnterWarehouseFromButton(QToolButton* button, bool release) {
    TFinally up([button, release] {
        if (release) button->setChecked(false);
    });
    // No records (the start-up did not get that far), or another workflow runs.
    if (!WarehouseList || FWorkflow) return;
    EnterWarehouse(button->text(), true);
}

void TfmMain::sbtEnterWhDJYClick() {
    EnterWarehouseFromButton(sbtEnterWhDJY, true);
}
void TfmMain::sbtEnterWhLSClick() {
    EnterWarehouseFromButton(sbtEnterWhLS, true);
}
void TfmMain::sbtEnterWhYWClick() {
    EnterWarehouseFromButton(sbtEnterWhYW, true);
}
void TfmMain::sbtEnterWhSZClick() {
    EnterWarehouseFromButton(sbtEnterWhSZ, true);
}
void TfmMain::sbtOEMClick(QToolButton* sender) {
    EnterWarehouseFromButton(sender, false);
}

void TfmMain::sbtRetestServersClick() {
    if (FWorkflow || !fmDM()) return;
    if (!WarehouseList) {
        // The start-up stopped before the records were read (an upgrade that failed, an
        // error, a master that did not answer): read them now.
        if (!fmDM()->MasterDB->Connected()) return;
        BuildWarehouseList();
        if (!WarehouseList) return;
    }
    // The retest reads the list again itself, off the window's thread.
    TRetestServers retest(*this, *WarehouseList);
    RunWorkflow(retest, [&retest] { retest.Run(); });
}

void TfmMain::ShowProgress(const QString& format, int percent) {
    if (percent >= 0 && percent <= 100 &&
        (ProgressBar1->value() != percent || lbProgress->isHidden())) {
        ProgressBar1->setValue(percent);
        lbProgress->setText(Format(format, {percent}));
        lbProgress->show();
        update();
    }
    if (percent >= 100) {
        ProgressBar1->setRange(0, 100);
        ProgressBar1->setValue(0);
        lbProgress->hide();
    }
}
