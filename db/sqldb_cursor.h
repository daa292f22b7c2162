// The statement handle behind a TSQLQuery: one implementation per connection type.
// Internal to the database layer.
#pragma once

#include "sqldb_ex.h"

#include <cstdint>
#include <string_view>
#include <vector>

class TSQLCursor {
public:
    virtual ~TSQLCursor() = default;

    // Prepares the statement (placeholders already replaced by "?").
    virtual void Prepare(const TParsedSQL& sql) = 0;
    // For a statement that runs once (TSQLQuery::Direct): a connection type may keep it
    // until Execute and send it with its values in one request. By default it is prepared.
    virtual void PrepareDirect(const TParsedSQL& sql) { Prepare(sql); }
    // Runs it with one value per placeholder. True when it produced a result set, which
    // then stays open for Fetch until CloseResult. With wantResult false the result set of
    // a statement is read to its end and discarded.
    virtual bool Execute(const std::vector<const TParam*>& values, bool wantResult,
                         bool uniDirectional) = 0;
    virtual int ColumnCount() const = 0;
    virtual QString ColumnName(int index) const = 0;
    // Moves to the next row; false at the end of the result set.
    virtual bool Fetch() = 0;
    virtual bool IsNull(int index) const = 0;
    // The column's value in the current row: UTF-8 text or bytes.
    virtual std::string_view Value(int index) const = 0;
    // Ends the result set; the statement stays prepared.
    virtual void CloseResult() = 0;
    virtual std::int64_t RowsAffected() const = 0;
};
