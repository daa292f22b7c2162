// Runs with administrator rights and batch files (POSIX stand-ins).
#include "support_posix.h"

namespace win_utils {

// ---- elevation and batch files -------------------------------------------------------

bool RunElevated(const std::string& file, const std::string& parameters) {
    return RunElevatedIn(file, parameters, std::string()) == ElevatedRun::Succeeded;
}

ElevatedRun RunElevatedIn(const std::string& file, const std::string& parameters,
                          const std::string& workingFolder) {
    std::vector<std::string> args = SplitCommandLine(parameters);
    std::vector<std::string> plain{file};
    plain.insert(plain.end(), args.begin(), args.end());
    pid_t pid = 0;
    if (Spawn(plain, pid, false, true, workingFolder) != 0) return ElevatedRun::Failed;
    if (WaitForExit(pid) == 0) return ElevatedRun::Succeeded;

    // The second run asks for administrator rights through the elevation command.
    std::string command = Env("KESTROVA_ELEVATE");
    if (command.empty()) command = "pkexec";
    std::vector<std::string> elevated = SplitCommandLine(command);
    if (elevated.empty()) return ElevatedRun::Failed;
    elevated.insert(elevated.end(), plain.begin(), plain.end());
    if (Spawn(elevated, pid, true, true, workingFolder) != 0) return ElevatedRun::Failed;
    const int code = WaitForExit(pid);
    if (code == 0) return ElevatedRun::Succeeded;
    // pkexec: 126 when the authentication dialog was dismissed, 127 when not authorized.
    return code == 126 || code == 127 ? ElevatedRun::Declined : ElevatedRun::Failed;
}

namespace {

// One argument as the Windows C runtime splits it back (see SplitCommandLine): quoted, a
// quote escaped with a backslash, backslashes doubled before a quote and at the end.
std::string QuoteForSplit(const std::string& arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + '"';
}

}  // namespace

void BatchFileCommand(const std::string& batchFile, std::string& program, std::string& parameters) {
    program = "/bin/sh";
    parameters = QuoteForSplit(batchFile);
}

int RunBatchFile(const std::string& batchFile) {
    pid_t pid = 0;
    // In the batch file's own folder, as the control registration runs it.
    if (Spawn({"/bin/sh", batchFile}, pid, false, true, ParentFolder(batchFile)) != 0) return -1;
    return WaitForExit(pid);
}
}  // namespace win_utils
