// Protects a secret for the current user as the launcher stores MASTER_PASSWORD: reads the
// secret from standard input (one line) and prints the settings file's value, the protected
// form in base64. The Windows demo and the Windows runs write their settings with it, in
// the Wine prefix whose user key protects the value.
#include "win_utils.h"

#include <QByteArray>

#include <iostream>
#include <string>

int main() {
    std::string secret;
    if (!std::getline(std::cin, secret)) {
        std::cerr << "protect_secret: no secret on standard input\n";
        return 2;
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    std::string blob;
    if (!win_utils::ProtectSecret(secret, blob)) {
        std::cerr << "protect_secret: the secret could not be protected\n";
        return 1;
    }
    std::cout << QByteArray::fromStdString(blob).toBase64().toStdString() << std::endl;
    return 0;
}
