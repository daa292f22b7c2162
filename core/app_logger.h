// The application log: one UTF-8 text file in the data folder, named after the executable,
// rewritten after every line and capped at 262,144 UTF-16 code units. Safe from any thread.
#pragma once

#include "app_format.h"

#include <QString>
#include <mutex>

class TAppLogger {
public:
    static constexpr int MaxLength = 0x40000;

    // fileName empty: the default, LogFileName(). retryDelayMs is the pause after each of
    // the ten load attempts while the file cannot be read.
    explicit TAppLogger(const QString& fileName = QString(), int retryDelayMs = 1000);
    virtual ~TAppLogger();
    TAppLogger(const TAppLogger&) = delete;
    TAppLogger& operator=(const TAppLogger&) = delete;

    void Info(const QString& text);
    void Error(const QString& text);
    void Info(const QString& format, std::initializer_list<TFormatArg> args) {
        Info(Format(format, args));
    }
    void Error(const QString& format, std::initializer_list<TFormatArg> args) {
        Error(Format(format, args));
    }

    // For tests and diagnostics.
    QString fileName() const;
    bool loaded() const;
    QString content() const;
    QString pending() const;

    // Full path of the default log file; creates the data folder when missing.
    static QString LogFileName();
    // Removes the oldest whole lines (or, without line breaks, the oldest code units) until
    // `text` holds at most MaxLength code units.
    static void Trim(QString& text);
    // How many code units Trim removes from the front of `text`.
    static qsizetype TrimCount(const QString& text);

private:
    void AddLine(const QString& line);
    void Load();
    void Save();
    bool ReadFileText(QString& text) const;
    bool ChangedOnDisk() const;
    void RememberWrite();
    void SetContent(const QString& text);

    mutable std::mutex Lock;
    QString FileName;
    bool Loaded = false;
    bool Saved = true;
    QString Content;
    QByteArray Bytes;  // Content as UTF-8, kept in step so a line costs no full re-encoding
    QString Pending;
    // Lines in Content that no write has put into the file yet (a save failed). Should
    // another copy write the file meanwhile, they are appended after its text.
    QString Unsaved;
    // What our last write left on disk. Other copies of the program (the two processes of an
    // upgrade) append to the same file; a file that changed since is read again before the
    // next line, so their lines are kept.
    qint64 WrittenSize = -1;
    qint64 WrittenTime = 0;
};

// The single log, created on first use.
TAppLogger& Logger();
// Writes the end line, destroys the log and forgets it; a later Logger() creates it anew.
void ShutdownLogger();
