// Test environment: every test process runs with its own temporary HOME and XDG folders,
// so nothing touches the real home folder, and the data folder starts empty.
#pragma once

#include "file_signature.h"

#include <QString>
#include <QStringList>

namespace TestEnv {

// The temporary root made for this process (removed at exit unless KESTROVA_KEEP_TEMP=1).
QString Root();
// A new empty folder below Root().
QString NewFolder(const QString& hint = QStringLiteral("d"));
// Writes bytes to a file, creating parent folders; fails the test on error.
void WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);
// The built launcher executable (from the KESTROVA_EXE environment value).
QString KestrovaExe();
// The source tree (from KESTROVA_SOURCE_DIR).
QString SourceDir();
// The build folder's publishing key, whose public half the programs under test trust (from
// KESTROVA_SIGNING_KEY_FILE), and the key tool (KESTROVA_SIGN_EXE).
QString SigningKeyFile();
const Signature::TSigningKey& SigningKey();
QString SignExe();

// The private home of the process: made before the application object, removed at exit.
// The test main calls them; so does any helper program a test starts.
void SetUpProcess();
void TearDownProcess();

}  // namespace TestEnv
