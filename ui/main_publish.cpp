// Self-install and publishing from the tool bar: each runs its workflow
// (workflow/wf_selfinstall.h, workflow/wf_publish.h) through the busy gate.
#include "main.h"

#include "app_globals.h"
#include "dm.h"
#include "file_signature.h"
#include "wf_publish.h"
#include "wf_selfinstall.h"

// RunWorkflow blocks until the workflow has returned, so the workflow can live on the stack and be
// captured by reference.
void TfmMain::sbtInstallSelfClick() {
    if (FWorkflow) return;
    TSelfInstall install(*this);
    RunWorkflow(install, [&install] { install.Run(); });
}

void TfmMain::sbtUploadSelfClick() {
    if (FWorkflow) return;
    TUploadSelf upload(*this);
    RunWorkflow(upload, [&upload] { upload.Run(); });
}

void TfmMain::sbtUploadWhSoftwareClick() {
    if (FWorkflow) return;
    TUploadWhPackage upload(*this);
    RunWorkflow(upload, [&upload] { upload.Run(); });
}

// Runs directly on the window's thread: the gate is checked but not closed.
void TfmMain::sbtDelTestFileOnServerClick() {
    if (FWorkflow) return;
    fmDM()->DeleteStoredFile(ExeFileName());
    // The signature is stored under a name of its own, derived from the program's, so it takes a
    // second deletion.
    fmDM()->DeleteStoredFile(Signature::SignatureFileName(ExeFileName()));
}

void TfmMain::OfferToSignStoredFiles() {
    // Without the data module the offer is silently skipped.
    if (FWorkflow || !fmDM()) return;
    TSignStoredFiles sign(*this);
    RunWorkflow(sign, [&sign] { sign.Run(); });
}
