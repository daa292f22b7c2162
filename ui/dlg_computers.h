// "电脑" in administrator mode: every computer of the site with what its launcher reported and
// its application for access from the internet; filters, counts per version as a small chart,
// the export to CSV, and the approval or refusal of an application with one click. The list
// is a model with a filtering view over it, so thousands of rows stay quick; it is read off the
// window's thread by the main window's workflow, with progress here.
#pragma once

#include "computer_list.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QSortFilterProxyModel>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableView;

// The rows of a TComputerList as a table.
class TComputerModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        colName,
        colApproval,
        colUser,
        colVersion,
        colNetwork,
        colAddress,
        colLastSeen,
        colWarehouses,
        colLastStart,
        colLastError,
        colMacs,
        colSignState,
        colFirstStart,
        colCount
    };
    using QAbstractTableModel::QAbstractTableModel;
    void SetList(TComputerList list);
    const TComputerList& List() const { return FList; }
    const TComputerRow& Row(int row) const { return FList.Rows.at(std::size_t(row)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    TComputerList FList;
};

// The filters of the dialog over the model, sorting by each column's own order.
class TComputerFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TComputerFilterModel(QObject* parent = nullptr);
    void SetFilter(const TComputerFilter& filter);
    const TComputerFilter& Filter() const { return FFilter; }
    // The rows shown, in the shown order.
    std::vector<const TComputerRow*> ShownRows() const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    TComputerFilter FFilter;
};

// The small chart: computers per launcher version and per installed package version.
class TCountChart : public QWidget {
    Q_OBJECT
public:
    explicit TCountChart(QWidget* parent = nullptr);
    void SetCounts(std::vector<std::pair<QString, int>> versions,
                   std::vector<std::pair<QString, int>> packages);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::pair<QString, int>> FVersions;
    std::vector<std::pair<QString, int>> FPackages;
};

class TdlgComputers : public QDialog {
    Q_OBJECT
public:
    // What the dialog asks of the main window: the list read (progress reported through the
    // callback, any thread), a decision on an application (false: nothing was written), and the
    // site's statement on signed approvals.
    struct THost {
        std::function<TComputerList(const TProgressEvent& onProgress)> Load;
        std::function<bool(const QStringList& macs, int decision)> Decide;
        std::function<bool(bool required)> RequireSigned;
    };
    TdlgComputers(THost host, QWidget* parent = nullptr);
    ~TdlgComputers() override;

    // Components.
    QComboBox* cbxVersion = nullptr;
    QComboBox* cbxWarehouse = nullptr;
    QSpinBox* spnNotSeenDays = nullptr;
    QCheckBox* chbInternetOnly = nullptr;
    QCheckBox* chbPendingOnly = nullptr;
    QLineEdit* edtSearch = nullptr;
    QTableView* tvComputers = nullptr;
    TCountChart* pnChart = nullptr;
    QLabel* lbCount = nullptr;
    QProgressBar* pbLoad = nullptr;
    QPushButton* bbtRefresh = nullptr;
    QPushButton* bbtApprove = nullptr;
    QPushButton* bbtRefuse = nullptr;
    QPushButton* bbtExport = nullptr;
    QPushButton* bbtRequireSigned = nullptr;

    TComputerModel& Model() { return *FModel; }
    TComputerFilterModel& Filtered() { return *FFiltered; }

    // Reads the list again (the refresh button).
    void Refresh();
    // Shows a list (what Refresh read).
    void SetList(TComputerList list);
    // The rows shown, as CSV into `path`; false with the reason.
    bool ExportTo(const QString& path, QString& error);
    // Approves (1) or refuses (0) the selected computer's application.
    void DecideSelected(int decision);

private:
    void FilterChanged();
    void SelectionChanged();
    void ExportClick();
    void RequireSignedClick();
    void ShowProgress(const QString& format, int percent);

    THost FHost;
    TComputerModel* FModel = nullptr;
    TComputerFilterModel* FFiltered = nullptr;
    bool FLoading = false;
};
