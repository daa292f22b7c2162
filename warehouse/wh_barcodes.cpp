// Barcode cleanup on the warehouse databases: each warehouse database carries a stored
// procedure that finds barcodes with invisible characters and, when asked to, strips them.
// The launcher only calls it and gathers what it reports.
#include "wh_db.h"

namespace {

const char* const kBarcodeProcedureCall =
    "EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = ";

}  // namespace

void TWhDB::RunBarcodeCheck(QStringList& list, bool correcting) {
    if (!IsConnected()) return;
    // The pass-through transaction: it never reaches the server, the procedure runs under
    // the connection's autocommit. Ending it cannot fail, so it also ends after an error.
    QStringList found;
    InTransaction(Conn.get(), [&](TSQLQuery& query) {
        query.SetSQL(QString::fromUtf8(kBarcodeProcedureCall) +
                     QLatin1String(correcting ? "1" : "0"));
        // A procedure that has nothing to report may end before its SELECT.
        query.NoResultSetIsEmpty = true;
        query.Open();
        // Columns by position: the table, the barcode as stored, the barcode without the
        // invisible characters (in correcting mode: the correction that was made). Reading
        // past the last row finishes the call, so an error the procedure raises after its
        // rows is raised here and the warehouse's lines are not taken as its answer.
        while (!query.Eof()) {
            found << wh_name + QLatin1Char('.') + query.Fields(0).AsString() + QLatin1Char('.') +
                         query.Fields(1).AsString() + QLatin1Char('.') + query.Fields(2).AsString();
            query.Next();
        }
        query.Close();
    });
    list << found;
}

void TWhDBList::CheckBarcodes(bool correcting) {
    BadBarcodes.clear();
    // Warehouses that cannot be reached are left out silently. An error stops the check at
    // its warehouse; the lines of the warehouses before it stay in BadBarcodes.
    for (const auto& item : FItems) {
        if (item->IsConnected()) item->RunBarcodeCheck(BadBarcodes, correcting);
    }
}
