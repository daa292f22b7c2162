// Publishing from the administrator's launcher: the running program and the warehouse package
// beside it go to the master database, where the other launchers find them, signed with the
// publisher's key.
#pragma once

#include "file_signature.h"
#include "workflow.h"

#include <QString>
#include <QStringList>

#include <optional>

// The setting that names the administrator's key file (never the key itself).
inline constexpr const char* SigningKeySettingName = "SIGNING_KEY_FILE";

class TPublishWorkflow : public TWorkflow {
public:
    using TWorkflow::TWorkflow;

protected:
    // The key both uploads sign with: nothing when the administrator cancels the choice of
    // the key file; an empty key when the program trusts no key (it publishes unsigned).
    std::optional<Signature::TSigningKey> PublishingKey();
};

// "上传本软件": the running build replaces whatever is stored, without a question.
class TUploadSelf : public TPublishWorkflow {
public:
    using TPublishWorkflow::TPublishWorkflow;
    void Run();
};

// "上传仓库软件": the package beside the running program, when it is newer than the stored
// one, checked the way the installation will use it, after a confirmation.
class TUploadWhPackage : public TPublishWorkflow {
public:
    using TPublishWorkflow::TPublishWorkflow;
    void Run();
};

// In administrator mode, after the start-up: the stored files that launchers fetch (the
// stored launcher under the running file's name, and "仓库软件.zip") are checked against the
// key built into this program, and those whose signature is missing or not valid are listed
// with their versions. Every launcher's master account can store a file under these names, so
// signing vouches only for what this computer published itself: a file without a signature or
// signed with another key is offered when its content equals this computer's copy of the same
// version (the running program when the stored version is this program's, the package beside
// it when its file version is the stored one); one that was changed or stored again after it
// was signed is never offered, but reported, to be published again. Once asked for (the
// question's default is No) each offered file is signed as it is stored, in a transaction
// that signs it only while it is still that copy. This is how a site that stored its files
// before it signed them switches over.
class TSignStoredFiles : public TPublishWorkflow {
public:
    using TPublishWorkflow::TPublishWorkflow;
    void Run();
};

// The warehouse package as this computer publishes it: "仓库软件.zip" beside the running
// program.
QString LocalWhPackagePath();

// A package the launchers would refuse is not published: it is unpacked once into a scratch
// folder, which checks every entry's name and mode before anything is written and every
// entry's size and CRC, exactly as the installation does; the error names the entry. Answers
// what every installation needs and the package lacks (the client program among the common
// files, the control registration's batch file), as paths below "仓库软件"; the upload refuses
// such a package once the administrator has confirmed it ("仓库软件包中缺少安装需要的文件：%s").
// Any thread.
QStringList CheckPackageBeforeUpload(const QString& package, const TProgressEvent& onProgress);
