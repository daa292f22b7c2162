// The dialog that lists the barcodes with invisible characters found in the warehouse
// databases and corrects them on request.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QTableWidget;
class TWhDBList;

namespace Ui {
class TdlgBadBarCodes;
}

class TdlgBadBarCodes : public QDialog {
    Q_OBJECT

public:
    explicit TdlgBadBarCodes(QWidget* parent = nullptr);
    ~TdlgBadBarCodes() override;

    // The components of the form (owned by the dialog).
    QLabel* Label1 = nullptr;
    QTableWidget* sg = nullptr;
    QPushButton* bbtCorrect = nullptr;
    QPushButton* bbtClose = nullptr;

    // The list whose BadBarcodes the dialog shows; not owned.
    TWhDBList* WhList = nullptr;
    // How the correction runs (the barcode check's workflow runs it off the window's
    // thread); without it the list corrects right here.
    std::function<void()> Correct;

    // Shows the findings of the list modally; QDialog::Accepted after a correction,
    // QDialog::Rejected when closed.
    int Execute(TWhDBList* list);
    // One row per line of WhList->BadBarcodes: "wh_name.table.stored.corrected" split at
    // its dots. With corrections the last column says so and is marked aqua.
    void FillGrid(bool corrections);
    // Corrects every connected warehouse, shows the corrections and closes with the OK
    // result. A failing correction raises its error and leaves the dialog as it was.
    void bbtCorrectClick();

private:
    std::unique_ptr<Ui::TdlgBadBarCodes> ui;
};
