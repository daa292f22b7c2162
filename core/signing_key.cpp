// The publisher's public key built into this program: the build writes it (base64, or empty
// for a build without one) into signing_public_key.inc; see cmake/KestrovaSigningKey.cmake.
#include "file_signature.h"

#include "signing_public_key.inc"

#ifndef KESTROVA_SIGNING_PUBLIC_KEY_TEXT
#error "KESTROVA_SIGNING_PUBLIC_KEY_TEXT must be defined by the build"
#endif

QByteArray Signature::BuiltInPublicKey() {
    static const QByteArray key =
        PublicKeyFromText(QString::fromLatin1(KESTROVA_SIGNING_PUBLIC_KEY_TEXT));
    return key;
}
