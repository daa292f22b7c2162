// Installing this program in its place, and publishing it and the warehouse package.
#include "main.h"

void TfmMain::sbtInstallSelfClick() {
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::sbtUploadSelfClick() {
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::sbtUploadWhSoftwareClick() {
    throw EAppError(QStringLiteral("尚未实现"));
}

void TfmMain::sbtDelTestFileOnServerClick() {
    throw EAppError(QStringLiteral("尚未实现"));
}
