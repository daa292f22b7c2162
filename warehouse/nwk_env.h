// nwk_env: this computer's MAC addresses, read once per run from the adapter report
// (ipconfig /all on Windows, its stand-in elsewhere). Client computers are authorized by them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

class TNetworkEnv {
public:
    // Loads the addresses at once (Load).
    TNetworkEnv();
    virtual ~TNetworkEnv();
    TNetworkEnv(const TNetworkEnv&) = delete;
    TNetworkEnv& operator=(const TNetworkEnv&) = delete;

    // Uppercase entries in order of appearance, duplicates kept.
    QStringList Macs;

    int Count() const { return int(Macs.size()); }
    const QString& Items(int index) const { return Macs.at(index); }
    const QString& operator[](int index) const { return Items(index); }

    // The placeholders ":mac0, :mac1, ..." for an SQL "in (...)" list, one per entry in list
    // order ("" without entries); BindMacs gives them their values. The addresses are bound,
    // never written into the statement.
    QString MacListSql() const;
    static QString MacParamName(int index);

    // Runs the adapter report and loads it (LoadFromReport).
    void Load();
    // Keeps the entries of a raw report. Without any entry the user is told that this
    // computer seems to have no network adapter and the application is asked to end; the
    // caller goes on with the empty list.
    void LoadFromReport(const QByteArray& report);

    // The entries of a raw report: bytes in the system's ANSI code page (converted only when
    // a byte is not ASCII), a-z made uppercase, and of each line naming a physical address
    // ("物理地址" or "MAC") and ending in one (six or more hexadecimal pairs joined by "-" or
    // ":") the last 17 characters of that address; all-zero addresses are left out.
    static QStringList ParseAdapterReport(const QByteArray& report);

    // The application id of a list of entries: zlib's CRC-32 folded over the entries' UTF-8
    // bytes in list order, starting with all bits set, as a signed 32-bit value.
    static std::int32_t ApplyId(const QStringList& macs);
};

// The process-wide instance, created (and loaded) on first use, freed at program end.
TNetworkEnv& NetworkEnv();
