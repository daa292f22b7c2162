// Installing the warehouse client software for a warehouse.
#include "main.h"

void TfmMain::InstallWhSoftware(const QString& name) {
    Q_UNUSED(name);
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::DownloadWhPackage() {
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::RegisterWhControls() {
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::InstallWhFonts() {
    throw EAppError(QStringLiteral("尚未实现"));
}

bool TfmMain::CopyWhProgramFiles(const QString& name) {
    Q_UNUSED(name);
    throw EAppError(QStringLiteral("尚未实现"));
}
