// Secure random bytes and secrets of the user (POSIX stand-ins).
#include "support_posix.h"

namespace win_utils {

// ---- secrets ------------------------------------------------------------------------

void SecureRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    // getrandom may deliver fewer bytes than asked for, so the loop moves on by what it got. A
    // size of 0 makes no call.
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            // Interrupted by a signal before any byte came: ask again.
            if (errno == EINTR) continue;
            throw SystemError("getrandom failed: " + std::string(std::strerror(errno)), errno);
        }
        out += got;
        size -= std::size_t(got);
    }
}

bool ProtectSecret(const std::string& secret, std::string& blob) {
    // The blob holds the same bytes as the secret; SecretsAreEncrypted answers false to tell
    // callers so.
    blob = secret;
    return true;
}

bool UnprotectSecret(const std::string& blob, std::string& secret) {
    secret = blob;
    return true;
}

bool SecretsAreEncrypted() {
    return false;
}
}  // namespace win_utils
