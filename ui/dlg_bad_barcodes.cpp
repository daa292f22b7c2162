#include "dlg_bad_barcodes.h"

#include "app_error.h"
#include "busy_cursor.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "ui_dlg_bad_barcodes.h"
#include "wh_db.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>
#include <QTableWidgetItem>

namespace {

enum TColumn { colIndex, colWarehouse, colTable, colStored, colCorrected, colCount };

constexpr int kColumnWidths[colCount] = {64, 80, 100, 240, 150};

// The stored barcode in red, its correction in green (the darker web green: the bright one
// cannot be read on the aqua that marks corrections).
const QColor kStoredColor(255, 0, 0);
const QColor kCorrectedColor(0, 128, 0);
// Marks the last column once the corrections were made.
const QColor kCorrectedBackground(0, 255, 255);

// The text before the first "." of what is left, which loses that piece and its "."; all
// that is left when there is no "." (nothing remains for the next cell then).
QString TakePiece(QString& rest) {
    const qsizetype dot = rest.indexOf(QLatin1Char('.'));
    QString piece;
    if (dot < 0) {
        piece = rest;
        rest.clear();
    } else {
        piece = rest.left(dot);
        rest.remove(0, dot + 1);
    }
    return piece;
}

QTableWidgetItem* NewCell(const QString& text, int column) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    switch (column) {
        case colIndex:
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            break;
        case colWarehouse:
        case colTable:
            item->setTextAlignment(Qt::AlignCenter);
            break;
        case colStored:
            item->setForeground(kStoredColor);
            break;
        case colCorrected:
            item->setForeground(kCorrectedColor);
            break;
        default:
            break;
    }
    return item;
}

}  // namespace

TdlgBadBarCodes::TdlgBadBarCodes(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TdlgBadBarCodes>()) {
    ui->setupUi(this);
    Label1 = ui->Label1;
    sg = ui->sg;
    bbtCorrect = ui->bbtCorrect;
    bbtClose = ui->bbtClose;

    // A fixed dialog border: no resizing, no maximising.
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(690, 517);
    QFont dialogFont = font();
    dialogFont.setPixelSize(16);
    setFont(dialogFont);

    Label1->setBackgroundRole(QPalette::ToolTipBase);
    Label1->setForegroundRole(QPalette::ToolTipText);
    Label1->setAutoFillBackground(true);

    QFont gridFont = sg->font();
    gridFont.setPixelSize(12);
    sg->setFont(gridFont);
    for (int column = 0; column < colCount; ++column)
        sg->setColumnWidth(column, kColumnWidths[column]);

    bbtCorrect->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    bbtClose->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    connect(bbtCorrect, &QPushButton::clicked, this, [this] {
        // An error must not unwind through the toolkit's signal delivery: it gets the error
        // box of the top level here, and the dialog stays open as it was.
        try {
            bbtCorrectClick();
        } catch (...) {
            ShowUnhandledError(std::current_exception());
        }
    });

    // Centred on the desktop (the primary screen), whatever the parent.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
}

TdlgBadBarCodes::~TdlgBadBarCodes() = default;

int TdlgBadBarCodes::Execute(TWhDBList* list) {
    WhList = list;
    FillGrid(false);
    return exec();
}

void TdlgBadBarCodes::FillGrid(bool corrections) {
    // The title and the aqua mark go on the header item; the cells of the column get the
    // same background, so the whole column reads as corrected whatever the style paints.
    QTableWidgetItem* title = sg->horizontalHeaderItem(colCorrected);
    if (!title) {
        title = new QTableWidgetItem();
        title->setTextAlignment(Qt::AlignCenter);
        sg->setHorizontalHeaderItem(colCorrected, title);
    }
    title->setText(corrections ? QStringLiteral("已更正为") : QStringLiteral("将更正为"));
    const QBrush columnBackground = corrections ? QBrush(kCorrectedBackground) : QBrush();
    title->setBackground(columnBackground);

    const QStringList lines = WhList ? WhList->BadBarcodes : QStringList();
    sg->clearContents();
    sg->setRowCount(int(lines.size()));
    for (int row = 0; row < int(lines.size()); ++row) {
        sg->setItem(row, colIndex, NewCell(QString::number(row + 1), colIndex));
        QString rest = lines[row];
        for (int column = colWarehouse; column < colCount; ++column) {
            QTableWidgetItem* cell = NewCell(TakePiece(rest), column);
            if (column == colCorrected) cell->setBackground(columnBackground);
            sg->setItem(row, column, cell);
        }
    }
}

void TdlgBadBarCodes::bbtCorrectClick() {
    {
        // The hourglass for as long as the correction runs, also when it fails.
        TBusyCursor wait;
        // The window keeps answering while the correction runs: no second one meanwhile.
        bbtCorrect->setEnabled(false);
        bbtClose->setEnabled(false);
        TScopeExit enable([this] {
            bbtCorrect->setEnabled(true);
            bbtClose->setEnabled(true);
        });
        if (Correct)
            Correct();
        else if (WhList)
            WhList->CheckBarcodes(true);
    }
    FillGrid(true);
    MsgBox::ShowInfo(QStringLiteral("错误的条码已经更正"));
    // The button of the OK kind: the dialog ends with the OK result.
    accept();
}
