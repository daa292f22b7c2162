// The settings file "Kestrova.cfg" in the data folder: name=value lines, CR LF separated.
// Read once at start, changed in memory, written back at shutdown when something changed.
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

    // Replaces the lines with the file's, or empties them when there is no file.
    // A file that exists but cannot be read leaves the list empty, logs the reason and
    // keeps Save from overwriting it.
    void Load();
    // Writes all lines when Modified is set, to a new file that then replaces the old one, so
    // a failed write leaves the old file whole. Owner-only while it holds "MASTER_PASSWORD".
    // False (and logged) when the file can't be written.
    bool Save();
    QString GetValue(const QString& name) const;
    void SetValue(const QString& name, const QString& value);

    int Count() const { return int(Lines.size()); }
    QString Line(int index) const { return Lines[size_t(index)].Text; }
    QString LastError() const { return LoadError; }

    static QString DefaultFileName();

private:
    struct TLine {
        QString Text;    // decoded text, used for lookups
        QByteArray Raw;  // the bytes as read; written back unchanged unless Changed
        bool Changed = false;
    };
    int IndexOfName(const QString& name) const;

    std::vector<TLine> Lines;
    bool LoadFailed = false;
    QString LoadError;
};

// The single settings object of the process; created by the entry before the application.
TAppConfig& AppConfig();
void CreateAppConfig();
// Writes the file when changed and destroys the object.
void DestroyAppConfig();
