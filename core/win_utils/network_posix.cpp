// The network adapters, DNS and the computer's identity (POSIX stand-ins).
#include "support_posix.h"

namespace win_utils {

// ---- network adapters -----------------------------------------------------------------

std::string AdapterReport() {
    std::string report;
    DIR* dir = opendir("/sys/class/net");
    if (!dir) return report;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting keeps the report the same from call to call.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream in("/sys/class/net/" + name + "/address");
        std::string address;
        // Six two-digit bytes and five colons make 17 characters; an interface with a shorter,
        // longer or unreadable address is left out.
        if (!std::getline(in, address) || address.size() != 17) continue;
        for (char& c : address)
            c = c == ':' ? '-' : char(std::toupper(static_cast<unsigned char>(c)));
        report += name + " MAC Address. . . . . . . : " + address + "\r\n";
    }
    return report;
}

// ---- network and identity -----------------------------------------------------------

bool DnsQueryA(const std::string& name, std::string& ip) {
    in_addr addr{};
    if (inet_pton(AF_INET, name.c_str(), &addr) == 1) {
        ip = name;
        return true;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    // The address must be turned into text before freeaddrinfo, as sin points into the list. On
    // failure ip keeps its old value.
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr;
    freeaddrinfo(result);
    if (ok) ip = buf;
    return ok;
}

std::string ComputerName() {
    char buf[1025] = {};
    // One byte is held back so the zeroed buffer stays terminated even if a long name is cut off.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}
}  // namespace win_utils
