// Secure random bytes and secrets of the user (Win32).
#include "support_win.h"

#include <bcrypt.h>
#include <wincrypt.h>

namespace win_utils {

// ---- secrets ----------------------------------------------------------------------------

void SecureRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // BCryptGenRandom takes a 32-bit length, while size may be 64 bits wide. A request of
        // 0x18000000 bytes is filled as 0x10000000 and then 0x08000000.
        const ULONG chunk = size > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(size);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Negative NTSTATUS values are failures. The buffer may be partly filled when this throws.
        if (status < 0) throw SystemError("BCryptGenRandom failed", static_cast<long>(status));
        out += chunk;
        size -= chunk;
    }
}

namespace {

// CryptProtectData and CryptUnprotectData for the current user, never with a prompt.
bool TransformSecret(bool protect, const std::string& input, std::string& output) {
    // Cleared first, so a failed call leaves an empty output.
    output.clear();
    DATA_BLOB in{};
    in.cbData = static_cast<DWORD>(input.size());
    // DATA_BLOB has no const form; the cast only satisfies the type, as the input is just read.
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(input.data()));
    DATA_BLOB out{};
    const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return false;
    if (out.pbData) {
        output.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        // When unprotecting, this buffer holds the plain secret, so it is wiped before it is
        // freed. Windows allocated it, and the caller must free it with LocalFree.
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
    }
    return true;
}

}  // namespace

bool ProtectSecret(const std::string& secret, std::string& blob) {
    return TransformSecret(true, secret, blob);
}

bool UnprotectSecret(const std::string& blob, std::string& secret) {
    return TransformSecret(false, blob, secret);
}

bool SecretsAreEncrypted() {
    // The counterpart of the POSIX answer: blobs made here come from CryptProtectData and are tied
    // to the current user.
    return true;
}
}  // namespace win_utils
