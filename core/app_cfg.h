// The settings file "Kestrova.cfg" in the data folder: name=value lines, CR LF separated.
// Read at start, changed in memory, written back at shutdown when something changed.
//
// Several launchers of one user may run at once (a second window, the two processes of an
// upgrade), each with its own copy of the settings. Each copy remembers the values it set
// itself; a save reads the file again under a lock between the launchers and writes only
// those values over what it finds, so what another launcher saved meanwhile stays.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class TAppConfig {
public:
    // The default file in the data folder, auto-save off; this is how AppConfig is made.
    TAppConfig();
    TAppConfig(const QString& fileName, bool autoSave);
    virtual ~TAppConfig();
    TAppConfig(const TAppConfig&) = delete;
    TAppConfig& operator=(const TAppConfig&) = delete;

    bool Modified = false;
    bool AutoSave = false;
    QString FileName;

    // Replaces the lines with the file's, or empties them when there is no file, and forgets
    // the values set since the last save. A file that exists but cannot be read leaves the
    // list empty and logs the reason (LastError); Save never replaces a file it cannot read.
    void Load();
    // Reads the file again and puts the values this copy set since its last save back on
    // top, e.g. the flags another launcher wrote while this one waited for it. Modified stays
    // as it was. False (logged, the lines as they were) when the file cannot be read.
    //
    // Which value counts when two launchers set one name: the later one. A value this copy
    // set is written over another launcher's only where this copy set it after its own last
    // read of the file; a value set before that read, while the other launcher saved its
    // own after it, gives way to the other's.
    bool Reload();
    // When Modified is set: under the lock, reads the file again, sets the values this copy
    // changed since its last save on it as SetValue does, and writes the result to a new file
    // that then replaces the old one, so a failed write leaves the old file whole; a file
    // that another program holds open for a moment is waited for. The lines in memory become
    // the file's. Owner-only while it holds "MASTER_PASSWORD". False (and logged, Modified
    // still set) when the file can't be read or written.
    bool Save();
    QString GetValue(const QString& name) const;
    void SetValue(const QString& name, const QString& value);

    int Count() const { return int(Lines.size()); }
    QString Line(int index) const { return Lines[size_t(index)].Text; }
    QString LastError() const { return LoadError; }

    static QString DefaultFileName();
    // The file beside the settings that the launchers lock while they read or write them.
    static QString LockFileName(const QString& fileName);

private:
    struct TLine {
        QString Text;    // decoded text, used for lookups
        QByteArray Raw;  // the bytes as read; written back unchanged unless Changed
        bool Changed = false;
    };
    // A value this copy set since its last save (the name as last spelt), with what the file
    // held for the name at this copy's last read of it (Base; HadBase false: no such line),
    // and the read that was the last one when the value was set.
    struct TChange {
        QString Name;
        QString Value;
        QString Base;
        bool HadBase = false;
        std::uint64_t Read = 0;
    };
    enum class TReadResult { Missing, Read, Failed };

    static int IndexOfName(const std::vector<TLine>& lines, const QString& name);
    static void Apply(std::vector<TLine>& lines, const QString& name, const QString& value);
    // The file's lines; Failed with the reason in error when it exists but cannot be read.
    TReadResult ReadFile(std::vector<TLine>& lines, QString& error) const;
    void ApplyChanges(std::vector<TLine>& lines) const;
    // After a fresh read of the file: a change that another launcher's save of the same name
    // came after is given up (set before this copy's last read, while the other's value
    // came later); the others now rest on what the file holds. Counts the read.
    void RebaseChanges(const std::vector<TLine>& fresh);

    std::vector<TLine> Lines;
    std::vector<TChange> Changes;
    // How many times this copy has read the file.
    std::uint64_t FReads = 0;
    QString LoadError;
};

// The single settings object of the process; created by the entry before the application.
TAppConfig& AppConfig();
void CreateAppConfig();
// Writes the file when changed and destroys the object.
void DestroyAppConfig();
