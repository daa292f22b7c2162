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
    bool Reload();
    // When Modified is set: under the lock, reads the file again, sets the values this copy
    // changed since its last save on it as SetValue does, and writes the result to a new file
    // that then replaces the old one, so a failed write leaves the old file whole. The lines
    // in memory become the file's. Owner-only while it holds "MASTER_PASSWORD". False (and
    // logged, Modified still set) when the file can't be read or written.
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
    // A value this copy set since its last save (the name as last spelt).
    struct TChange {
        QString Name;
        QString Value;
    };
    enum class TReadResult { Missing, Read, Failed };

    static int IndexOfName(const std::vector<TLine>& lines, const QString& name);
    static void Apply(std::vector<TLine>& lines, const QString& name, const QString& value);
    // The file's lines; Failed with the reason in error when it exists but cannot be read.
    TReadResult ReadFile(std::vector<TLine>& lines, QString& error) const;
    void ApplyChanges(std::vector<TLine>& lines) const;

    std::vector<TLine> Lines;
    std::vector<TChange> Changes;
    QString LoadError;
};

// The single settings object of the process; created by the entry before the application.
TAppConfig& AppConfig();
void CreateAppConfig();
// Writes the file when changed and destroys the object.
void DestroyAppConfig();
