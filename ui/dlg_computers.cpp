/*
 * Shows the site's computers in a sortable, filtered table with a bar chart beside it, and passes
 * an administrator's decisions on to the host. A list read by Refresh goes to SetList, which moves
 * it into TComputerModel; the filter model above it decides which rows the table, the chart and
 * the CSV get. A change in a filter control ends in FilterChanged, which renews the counts, the
 * chart and the buttons together. The table speaks in rows of the filter model, so a row must be
 * mapped to the source before TComputerModel::Row is asked. FLoading marks a running read.
 */
#include "dlg_computers.h"

#include "app_error.h"
#include "app_format.h"
#include "msg_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace {

// An invalid time gives an empty cell. Seconds are cut off, so this text is too coarse to sort by;
// data() hands out the QDateTime itself for that.
QString TimeText(const QDateTime& time) {
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

// Reported is tested first: InLan counts only for a computer that has reported, so one without a
// report reads 未报告 and not 广域网.
QString NetworkText(const TComputerRow& row) {
    if (!row.Reported) return QStringLiteral("未报告");
    return row.InLan ? QStringLiteral("局域网") : QStringLiteral("广域网");
}

}  // namespace

// ---- the model ---------------------------------------------------------------------------

void TComputerModel::SetList(TComputerList list) {
    // The list may only change between the two reset calls. They make the filter model and the
    // view drop their indexes and row counts, which would otherwise still refer to the old rows.
    beginResetModel();
    FList = std::move(list);
    endResetModel();
}

// The table is flat: a valid parent is a cell, and a cell has no rows or columns beneath it.
int TComputerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(FList.Rows.size());
}

int TComputerModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

// DisplayRole gives the text for the eye and UserRole the key by which TComputerFilterModel sorts.
// sortKey picks between them in the columns where the two differ: the three times and the
// approval.
QVariant TComputerModel::data(const QModelIndex& index, int role) const {
    // Row() reads with at(), which throws beyond the end of the list, so an index outside it is
    // answered with an empty value first.
    if (!index.isValid() || index.row() >= rowCount()) return QVariant();
    const TComputerRow& row = Row(index.row());
    if (role == Qt::DisplayRole || role == Qt::UserRole) {
        const bool sortKey = role == Qt::UserRole;
        switch (index.column()) {
            case colName:
                return row.Name;
            case colUser:
                return row.User;
            case colVersion:
                return row.Version;
            case colNetwork:
                return NetworkText(row);
            case colAddress:
                return row.Address;
            case colWarehouses:
                return WarehousesText(row);
            case colLastSeen:
                // The key is the full time: 10:15:05 and 10:15:40 both show as 10:15 but still
                // sort in their true order.
                return sortKey ? QVariant(row.LastSeen) : QVariant(TimeText(row.LastSeen));
            case colLastStart:
                return sortKey ? QVariant(row.LastStart) : QVariant(TimeText(row.LastStart));
            // The key is the shown text with a digit in front, 0 for a pending application and 1
            // for the others, so each of the two groups is also sorted by its text.
            case colApproval:
                // Sorted: the applications waiting for a decision first.
                return sortKey
                           ? QVariant((row.Approval == TApproval::Pending ? QStringLiteral("0")
                                                                          : QStringLiteral("1")) +
                                      ApprovalText(row))
                           : QVariant(ApprovalText(row));
            case colLastError:
                // Without an error the cell stays empty, whatever LastErrorAt holds. The tooltip
                // below repeats the message without its time.
                return row.LastError.isEmpty()
                           ? QString()
                           : TimeText(row.LastErrorAt) + QStringLiteral(" ") + row.LastError;
            case colMacs:
                return row.Macs;
            case colSignState:
                return row.SignState;
            case colFirstStart:
                return sortKey ? QVariant(row.FirstStart) : QVariant(TimeText(row.FirstStart));
            default:
                return QVariant();
        }
    }
    // Warehouses and errors can be longer than their fixed column, so the tooltip gives them in
    // full. The approval gets one only if the application came with a note.
    if (role == Qt::ToolTipRole) {
        if (index.column() == colWarehouses) return WarehousesText(row);
        if (index.column() == colLastError) return row.LastError;
        if (index.column() == colApproval && !row.Note.isEmpty())
            return Format(QStringLiteral("申请说明：%s\n申请时间：%s"),
                          {row.Note, TimeText(row.ApplyDate)});
        return QVariant();
    }
    // The column is not tested here, so the whole row of a pending application is tinted.
    if (role == Qt::BackgroundRole && row.Approval == TApproval::Pending)
        return QColor(255, 244, 204);
    // Red marks only the approval cell, and only where the signature state is neither Signed nor
    // NoDecision.
    if (role == Qt::ForegroundRole && index.column() == colApproval &&
        row.ApprovalSignature != TApprovalSignature::Signed &&
        row.ApprovalSignature != TApprovalSignature::NoDecision)
        return QColor(176, 0, 0);
    return QVariant();
}

QVariant TComputerModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    // The names follow the order of TColumn, not that of the cases in data(). A new column needs
    // its name at the same position here and its width in the dialog's constructor; a name left
    // out would shift the later headers and leave the last one blank.
    static const char* const names[colCount] = {
        "电脑名", "授权",     "Windows用户", "程序版本", "网络",     "IP地址",  "最后在线",
        "仓库",   "最后启动", "最后错误",    "MAC地址",  "签名密钥", "首次启动"};
    return section >= 0 && section < colCount ? QString::fromUtf8(names[section]) : QVariant();
}

// ---- the filters ---------------------------------------------------------------------------

TComputerFilterModel::TComputerFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // Sorting compares the UserRole values, so times compare as times; the locale's order matters
    // only where the keys are strings.
    setSortRole(Qt::UserRole);
    setSortLocaleAware(true);
}

void TComputerFilterModel::SetFilter(const TComputerFilter& filter) {
    FFilter = filter;
    // Makes the proxy ask filterAcceptsRow again for its rows. The new filter must be stored
    // before this, and storing it alone would leave the table unchanged.
    invalidateFilter();
}

// The source must be a TComputerModel, as the cast does not check it. Matches gets the MasterNow
// that came with the same list as the row.
bool TComputerFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& /*parent*/) const {
    const auto* model = static_cast<const TComputerModel*>(sourceModel());
    return Matches(model->Row(sourceRow), FFilter, model->List().MasterNow);
}

// The pointers lead into the model's own list and hold only until the next SetList, so callers use
// them at once and do not keep them.
std::vector<const TComputerRow*> TComputerFilterModel::ShownRows() const {
    const auto* model = static_cast<const TComputerModel*>(sourceModel());
    std::vector<const TComputerRow*> rows;
    rows.reserve(std::size_t(rowCount()));
    // index(i, 0) counts in the sorted and filtered order; mapToSource turns it into the row's
    // place in the list.
    for (int i = 0; i < rowCount(); ++i)
        rows.push_back(&model->Row(mapToSource(index(i, 0)).row()));
    return rows;
}

// ---- the chart -----------------------------------------------------------------------------

TCountChart::TCountChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pnChart"));
    setMinimumWidth(260);
}

void TCountChart::SetCounts(std::vector<std::pair<QString, int>> versions,
                            std::vector<std::pair<QString, int>> packages) {
    FVersions = std::move(versions);
    FPackages = std::move(packages);
    // The number of lines decides sizeHint, so the layout is told to ask for it again; update()
    // then repaints even if the size stays the same.
    updateGeometry();
    update();
}

QSize TCountChart::sizeHint() const {
    // The 3 stands for two titles and the half-line gap after each group. With 4 versions and 2
    // packages that makes 9 lines, or 180 pixels at a font height of 14.
    const int lines = int(FVersions.size() + FPackages.size()) + 3;
    return QSize(300, lines * (fontMetrics().height() + 6));
}

void TCountChart::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const int line = fontMetrics().height() + 6;
    // Labels get the width of a date with its time in the current font, so the bars of both groups
    // start at the same x.
    const int labelWidth =
        fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 8;
    int y = 4;
    // Draws one titled group from y downwards and moves y on, so the second call continues below
    // the first.
    auto group = [&](const QString& title, const std::vector<std::pair<QString, int>>& counts,
                     const QColor& color) {
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(palette().text().color());
        p.drawText(QRect(6, y, width() - 12, line), Qt::AlignVCenter, title);
        p.setFont(font());
        y += line;
        // Starting at 1 keeps the division below from dividing by zero when all counts are 0. The
        // maximum is taken per group, so bars of different groups do not share a scale.
        int most = 1;
        for (const auto& [label, count] : counts) most = std::max(most, count);
        // Leaves room at the right for the number behind the longest bar; the floor of 20 keeps a
        // width to scale by in a very narrow window.
        const int barSpace = std::max(20, width() - labelWidth - 56);
        for (const auto& [label, count] : counts) {
            p.setPen(palette().text().color());
            p.drawText(QRect(6, y, labelWidth, line), Qt::AlignVCenter,
                       label.isEmpty() ? QStringLiteral("（未知）") : label);
            // Multiplied before dividing, since whole numbers would otherwise round to 0: with 100
            // pixels and a maximum of 8, a count of 2 gives 25. At least 2 pixels are drawn, so
            // tiny counts stay visible.
            const int w = std::max(2, barSpace * count / most);
            p.fillRect(QRect(labelWidth + 6, y + 3, w, line - 6), color);
            p.drawText(QRect(labelWidth + 10 + w, y, 48, line), Qt::AlignVCenter,
                       QString::number(count));
            y += line;
        }
        if (counts.empty()) {
            p.drawText(QRect(6, y, width() - 12, line), Qt::AlignVCenter, QStringLiteral("（无）"));
            y += line;
        }
        y += line / 2;
    };
    group(QStringLiteral("程序版本"), FVersions, QColor(66, 133, 244));
    group(QStringLiteral("仓库软件版本"), FPackages, QColor(52, 168, 83));
}

// ---- the dialog ----------------------------------------------------------------------------

TdlgComputers::TdlgComputers(THost host, QWidget* parent)
    : QDialog(parent), FHost(std::move(host)) {
    setObjectName(QStringLiteral("dlgComputers"));
    setWindowTitle(QStringLiteral("电脑"));
    resize(1180, 640);

    cbxVersion = new QComboBox(this);
    cbxVersion->setObjectName(QStringLiteral("cbxVersion"));
    cbxWarehouse = new QComboBox(this);
    cbxWarehouse->setObjectName(QStringLiteral("cbxWarehouse"));
    spnNotSeenDays = new QSpinBox(this);
    spnNotSeenDays->setObjectName(QStringLiteral("spnNotSeenDays"));
    spnNotSeenDays->setRange(0, 3650);
    // Shown in place of the minimum, so 0 days reads 不限, meaning no limit.
    spnNotSeenDays->setSpecialValueText(QStringLiteral("不限"));
    spnNotSeenDays->setSuffix(QStringLiteral(" 天"));
    chbInternetOnly = new QCheckBox(QStringLiteral("只看广域网电脑"), this);
    chbInternetOnly->setObjectName(QStringLiteral("chbInternetOnly"));
    chbPendingOnly = new QCheckBox(QStringLiteral("只看待审核的申请"), this);
    chbPendingOnly->setObjectName(QStringLiteral("chbPendingOnly"));
    edtSearch = new QLineEdit(this);
    edtSearch->setObjectName(QStringLiteral("edtSearch"));
    edtSearch->setPlaceholderText(QStringLiteral("查找电脑名、用户、MAC地址、IP地址"));
    edtSearch->setClearButtonEnabled(true);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("程序版本："), this));
    filters->addWidget(cbxVersion);
    filters->addWidget(new QLabel(QStringLiteral("仓库："), this));
    filters->addWidget(cbxWarehouse);
    filters->addWidget(new QLabel(QStringLiteral("未在线至少："), this));
    filters->addWidget(spnNotSeenDays);
    filters->addWidget(chbInternetOnly);
    filters->addWidget(chbPendingOnly);
    filters->addWidget(edtSearch, 1);

    FModel = new TComputerModel(this);
    FFiltered = new TComputerFilterModel(this);
    // The chain is model, filter model, table. The first two are children of the dialog and are
    // deleted with it.
    FFiltered->setSourceModel(FModel);
    tvComputers = new QTableView(this);
    tvComputers->setObjectName(QStringLiteral("tvComputers"));
    tvComputers->setModel(FFiltered);
    tvComputers->setSortingEnabled(true);
    // What waits for the administrator comes first.
    tvComputers->sortByColumn(TComputerModel::colApproval, Qt::AscendingOrder);
    tvComputers->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With one row at most selected, DecideSelected and SelectionChanged can work with the first
    // selected row alone.
    tvComputers->setSelectionMode(QAbstractItemView::SingleSelection);
    tvComputers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvComputers->setWordWrap(false);
    tvComputers->setAlternatingRowColors(true);
    // Fixed row heights and column widths: nothing measures every row's text.
    tvComputers->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tvComputers->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    tvComputers->verticalHeader()->hide();
    tvComputers->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // One width per column in the order of TColumn; the 330 at position 7 belongs to the
    // warehouses.
    const int widths[TComputerModel::colCount] = {110, 120, 90,  140, 50,  100, 120,
                                                  330, 120, 220, 260, 130, 120};
    for (int c = 0; c < TComputerModel::colCount; ++c) tvComputers->setColumnWidth(c, widths[c]);

    pnChart = new TCountChart(this);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(tvComputers);
    splitter->addWidget(pnChart);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);

    lbCount = new QLabel(this);
    lbCount->setObjectName(QStringLiteral("lbCount"));
    pbLoad = new QProgressBar(this);
    pbLoad->setObjectName(QStringLiteral("pbLoad"));
    pbLoad->setRange(0, 100);
    pbLoad->setMaximumWidth(220);
    pbLoad->hide();
    bbtRefresh = new QPushButton(QStringLiteral("刷新(&F)"), this);
    bbtRefresh->setObjectName(QStringLiteral("bbtRefresh"));
    bbtApprove = new QPushButton(QStringLiteral("批准(&A)"), this);
    bbtApprove->setObjectName(QStringLiteral("bbtApprove"));
    bbtRefuse = new QPushButton(QStringLiteral("拒绝(&R)"), this);
    bbtRefuse->setObjectName(QStringLiteral("bbtRefuse"));
    bbtExport = new QPushButton(QStringLiteral("导出CSV(&E)"), this);
    bbtExport->setObjectName(QStringLiteral("bbtExport"));
    bbtRequireSigned = new QPushButton(QStringLiteral("只承认签名的授权"), this);
    bbtRequireSigned->setObjectName(QStringLiteral("bbtRequireSigned"));
    bbtRequireSigned->setToolTip(
        QStringLiteral("用发布密钥签署一份声明：从此以后，各电脑上的本软件只承认管理员签名的授权"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lbCount, 1);
    buttons->addWidget(pbLoad);
    buttons->addWidget(bbtRequireSigned);
    buttons->addWidget(bbtExport);
    buttons->addWidget(bbtRefresh);
    buttons->addWidget(bbtApprove);
    buttons->addWidget(bbtRefuse);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);

    // Connected only after all the controls exist, because FilterChanged reads every one of them
    // whichever has changed.
    auto changed = [this] { FilterChanged(); };
    connect(cbxVersion, &QComboBox::currentIndexChanged, this, changed);
    connect(cbxWarehouse, &QComboBox::currentIndexChanged, this, changed);
    connect(spnNotSeenDays, &QSpinBox::valueChanged, this, changed);
    connect(chbInternetOnly, &QCheckBox::toggled, this, changed);
    connect(chbPendingOnly, &QCheckBox::toggled, this, changed);
    connect(edtSearch, &QLineEdit::textChanged, this, changed);
    // Must come after setModel, which gives the table a new selection model; a connection made
    // earlier would stay with the old one.
    connect(tvComputers->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { SelectionChanged(); });
    // Wraps a button's handler so that an exception ends in a message here. Qt does not support
    // exceptions thrown out of a slot into its event loop, and ExportClick, for one, reports a
    // failed export by throwing.
    auto guarded = [](auto handler) {
        return [handler] {
            try {
                handler();
            } catch (...) {
                ShowUnhandledError(std::current_exception());
            }
        };
    };
    connect(bbtRefresh, &QPushButton::clicked, this, guarded([this] { Refresh(); }));
    connect(bbtApprove, &QPushButton::clicked, this, guarded([this] { DecideSelected(1); }));
    connect(bbtRefuse, &QPushButton::clicked, this, guarded([this] { DecideSelected(0); }));
    connect(bbtExport, &QPushButton::clicked, this, guarded([this] { ExportClick(); }));
    connect(bbtRequireSigned, &QPushButton::clicked, this,
            guarded([this] { RequireSignedClick(); }));
    // Nothing is selected yet, so this disables both decision buttons from the start.
    SelectionChanged();
}

TdlgComputers::~TdlgComputers() = default;

// At 100 percent or more the bar disappears. Format fills in the number itself, so with %3d%% a
// percent of 42 shows as 42%.
void TdlgComputers::ShowProgress(const QString& format, int percent) {
    pbLoad->setVisible(percent < 100);
    pbLoad->setValue(std::clamp(percent, 0, 100));
    pbLoad->setFormat(Format(format, {percent}));
}

void TdlgComputers::Refresh() {
    // A call during a running read does nothing, so two reads never overlap.
    if (FLoading || !FHost.Load) return;
    FLoading = true;
    bbtRefresh->setEnabled(false);
    // Its destructor restores the controls on every way out, also when Load throws. FLoading is
    // cleared before SelectionChanged, which would otherwise leave the decision buttons off.
    struct TDone {
        TdlgComputers* Dialog;
        ~TDone() {
            Dialog->FLoading = false;
            Dialog->bbtRefresh->setEnabled(true);
            Dialog->pbLoad->hide();
            Dialog->SelectionChanged();
        }
    } done{this};
    ShowProgress(QStringLiteral("正在读取电脑列表：%3d%%"), 0);
    // Becomes null when the dialog is deleted, so a progress report that is still queued can tell
    // that there is nothing left to show it on.
    QPointer<TdlgComputers> self(this);
    // Reported on the reading's worker: shown here once the window's thread has it.
    TComputerList list = FHost.Load([self](const QString& format, int percent) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, format, percent] {
                if (self) self->ShowProgress(format, percent);
            },
            Qt::QueuedConnection);
    });
    SetList(std::move(list));
}

void TdlgComputers::SetList(TComputerList list) {
    // The choices are remembered before the boxes are cleared, so a new reading keeps the user's
    // filters.
    const QString version = cbxVersion->currentData().toString();
    const QString warehouse = cbxWarehouse->currentData().toString();
    std::set<QString> versions;
    std::set<QString> warehouses;
    for (const TComputerRow& row : list.Rows) {
        // A computer that has not reported has no version to offer, but its warehouses, if it has
        // some, are still listed.
        if (row.Reported) versions.insert(row.Version);
        for (const TWarehouseState& w : row.Warehouses) warehouses.insert(w.WhName);
    }
    // Taken before the list is moved into the model, after which it must not be read any more.
    const bool noTables = list.NoReportTables;
    FModel->SetList(std::move(list));
    {
        // Without the blockers clear() and addItem would set off FilterChanged on half-filled
        // boxes. The single call further down replaces those signals.
        const QSignalBlocker a(cbxVersion);
        const QSignalBlocker b(cbxWarehouse);
        cbxVersion->clear();
        cbxVersion->addItem(QStringLiteral("全部"), QString());
        // Walked backwards, so the greatest version by text order comes first. The version itself
        // is the item's data, since the shown text may be the placeholder for an empty one.
        for (auto it = versions.rbegin(); it != versions.rend(); ++it)
            cbxVersion->addItem(it->isEmpty() ? QStringLiteral("（未知）") : *it, *it);
        // findData gives -1 for a version that is no longer in the list, and max turns that into
        // 0, the entry 全部.
        cbxVersion->setCurrentIndex(std::max(0, cbxVersion->findData(version)));
        cbxWarehouse->clear();
        cbxWarehouse->addItem(QStringLiteral("全部"), QString());
        for (const QString& w : warehouses) cbxWarehouse->addItem(w, w);
        cbxWarehouse->setCurrentIndex(std::max(0, cbxWarehouse->findData(warehouse)));
    }
    if (noTables) lbCount->setToolTip(QStringLiteral("主数据库中没有电脑报告表，只列出了授权申请"));
    FilterChanged();
    // The first application waiting for a decision is ready for its click.
    if (!tvComputers->selectionModel()->hasSelection() && FFiltered->rowCount() > 0 &&
        FModel->Row(FFiltered->mapToSource(FFiltered->index(0, 0)).row()).Approval ==
            TApproval::Pending)
        tvComputers->selectRow(0);
}

void TdlgComputers::FilterChanged() {
    TComputerFilter filter;
    // Before the first list the box is empty and its index is -1; that and the entry 全部 at 0 both
    // give an empty filter.
    filter.Version =
        cbxVersion->currentIndex() > 0 ? cbxVersion->currentData().toString() : QString();
    filter.Warehouse = cbxWarehouse->currentData().toString();
    filter.NotSeenDays = spnNotSeenDays->value();
    filter.InternetOnly = chbInternetOnly->isChecked();
    filter.PendingOnly = chbPendingOnly->isChecked();
    filter.Text = edtSearch->text().trimmed();
    FFiltered->SetFilter(filter);
    const std::vector<const TComputerRow*> shown = FFiltered->ShownRows();
    int pending = 0;
    // Counted over the whole list and not the shown rows, so pending applications hidden by a
    // filter still appear in the label.
    for (const TComputerRow& row : FModel->List().Rows)
        if (row.Approval == TApproval::Pending) ++pending;
    lbCount->setText(Format(QStringLiteral("共 %d 台电脑，显示 %d 台，待审核的申请 %d 个"),
                            {int(FModel->rowCount()), int(shown.size()), pending}));
    pnChart->SetCounts(CountByVersion(shown), CountByPackage(shown));
    // A model reset clears the selection without a signal, and filtering may remove the selected
    // row, so the buttons are worked out again here.
    SelectionChanged();
}

void TdlgComputers::SelectionChanged() {
    const QModelIndexList selected = tvComputers->selectionModel()->selectedRows();
    bool application = false;
    if (!selected.isEmpty()) {
        const TComputerRow& row = FModel->Row(FFiltered->mapToSource(selected.first()).row());
        // A computer already approved or refused counts too, so a decision can be changed later.
        application = row.Approval != TApproval::None;
    }
    bbtApprove->setEnabled(application && !FLoading);
    bbtRefuse->setEnabled(application && !FLoading);
}

void TdlgComputers::DecideSelected(int decision) {
    const QModelIndexList selected = tvComputers->selectionModel()->selectedRows();
    if (selected.isEmpty() || !FHost.Decide) return;
    const TComputerRow& row = FModel->Row(FFiltered->mapToSource(selected.first()).row());
    if (row.Approval == TApproval::None) return;
    // Copies, because row refers into the model's list, which Refresh replaces; the loop below
    // still needs both values.
    const QStringList macs = row.ApplyMacs;
    const QString name = row.Name;
    // False means that nothing was written, so there is nothing new to read.
    if (!FHost.Decide(macs, decision)) return;
    Refresh();
    // The decided computer stays selected for the eye.
    for (int i = 0; i < FFiltered->rowCount(); ++i) {
        const TComputerRow& each =
            FModel->Row(FFiltered->mapToSource(FFiltered->index(i, 0)).row());
        // Found by content, as the decided row may have moved in the sort order. If a filter such
        // as 只看待审核的申请 now hides it, the selection made by SetList stays.
        if (each.ApplyMacs == macs && each.Name == name) {
            tvComputers->selectRow(i);
            break;
        }
    }
}

// Writes what the table shows, in its order. QSaveFile collects the data in a temporary file and
// replaces the target only in commit(), so a failed export leaves an existing file as it was.
bool TdlgComputers::ExportTo(const QString& path, QString& error) {
    QSaveFile out(path);
    const QByteArray csv = ComputersCsv(FFiltered->ShownRows());
    // The order matters: each step runs only if the one before succeeded, and a short write counts
    // as a failure.
    if (!out.open(QIODevice::WriteOnly) || out.write(csv) != csv.size() || !out.commit()) {
        error = Format(QStringLiteral("无法写入文件：%s（%s）"), {path, out.errorString()});
        return false;
    }
    return true;
}

void TdlgComputers::ExportClick() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("导出电脑列表"),
                                                      QStringLiteral("电脑列表.csv"),
                                                      QStringLiteral("CSV 文件 (*.csv)"));
    // An empty path means that the user cancelled the file dialog.
    if (path.isEmpty()) return;
    QString error;
    // The guarded handler of the button catches this and shows the reason.
    if (!ExportTo(path, error)) throw EAppError(error);
    MsgBox::ShowInfo(Format(QStringLiteral("已导出 %d 台电脑"), {int(FFiltered->rowCount())}));
}

void TdlgComputers::RequireSignedClick() {
    if (!FHost.RequireSigned) return;
    if (MsgBox::Show(MsgBox::Kind::Confirmation,
                     QStringLiteral("从此以后，各电脑上的本软件只承认管理员用发布密钥签名的授权，"
                                    "没有签名的授权一律无效。\r\n确定吗？"),
                     MsgBox::Buttons::OkCancel, MsgBox::Answer::Cancel) != MsgBox::Answer::Ok)
        return;
    // The success message depends on the host's answer; with false the dialog stays silent.
    if (FHost.RequireSigned(true))
        MsgBox::ShowInfo(QStringLiteral("已签署声明：只承认管理员签名的授权"));
}
