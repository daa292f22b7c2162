// The network adapters, DNS and the computer's identity (Win32).
#include "support_win.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <windns.h>

namespace win_utils {

// ---- network adapters -------------------------------------------------------------------

std::string AdapterReport() {
    // The IP helper's list rather than ipconfig's text: ipconfig prints its labels in the
    // display language ("物理地址", "Physical Address", ...) and in the console's code page,
    // so what it prints depends on the language of Windows; the list does not. Adapters in
    // the list's order (the order ipconfig prints them in), every one with a hardware address
    // (tunnels have eight bytes), one ASCII line each in the stand-in's form.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 5 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        status = GetAdaptersAddresses(
            AF_UNSPEC,
            GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::string report;
    if (status != NO_ERROR) return report;
    int index = 0;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        if (adapter->PhysicalAddressLength == 0) continue;
        char part[4];
        std::string address;
        for (ULONG i = 0; i < adapter->PhysicalAddressLength && i < MAX_ADAPTER_ADDRESS_LENGTH;
             ++i) {
            std::snprintf(part, sizeof part, i == 0 ? "%02X" : "-%02X",
                          static_cast<unsigned>(adapter->PhysicalAddress[i]));
            address += part;
        }
        report +=
            "adapter" + std::to_string(index++) + " MAC Address. . . . . . . : " + address + "\r\n";
    }
    return report;
}

// ---- network and identity ---------------------------------------------------------------

namespace {

// Four decimal parts of 0 to 255, nothing else; a part with a leading zero is not a
// literal (the system would read it as octal in some places and decimal in others).
bool ParseIpv4Literal(const std::string& text, unsigned char (&octets)[4]) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const std::size_t begin = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
        octets[part] = static_cast<unsigned char>(value);
    }
    return pos == text.size();
}

std::string FormatOctets(const unsigned char (&octets)[4]) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return buffer;
}

}  // namespace

namespace {

// The first A record of a query's answer. The type of the answer list differs between the
// Windows SDK (PDNS_RECORD, the wide record under UNICODE) and mingw-w64 (PDNS_RECORDA), so
// it is taken from DnsQuery_UTF8's own declaration; the A data is the same in both.
template <typename Name, typename Extra, typename Record, typename Reserved>
bool QueryFirstARecord(DNS_STATUS(WINAPI* query)(Name, WORD, DWORD, Extra, Record**, Reserved*),
                       const std::string& name, IP4_ADDRESS& address) {
    Record* records = nullptr;
    const DNS_STATUS status =
        query(name.c_str(), DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    bool found = false;
    if (status == 0) {
        for (const Record* record = records; record && !found; record = record->pNext) {
            if (record->wType == DNS_TYPE_A) {
                address = record->Data.A.IpAddress;
                found = true;
            }
        }
    }
    if (records) DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(records), DnsFreeRecordList);
    return found;
}

}  // namespace

bool DnsQueryA(const std::string& name, std::string& ip) {
    ip.clear();
    unsigned char octets[4];
    if (ParseIpv4Literal(name, octets)) {
        ip = FormatOctets(octets);
        return true;
    }
    if (name.empty()) return false;
    IP4_ADDRESS address = 0;
    if (!QueryFirstARecord(DnsQuery_UTF8, name, address)) return false;
    // IP4_ADDRESS is in network order: its bytes in memory are the octets in order.
    std::memcpy(octets, &address, sizeof octets);
    ip = FormatOctets(octets);
    return true;
}

std::string ComputerName() {
    wchar_t buffer[1025] = {};
    DWORD length = 1024;
    if (!GetComputerNameW(buffer, &length)) return std::string();
    return ToUtf8(buffer, length);
}
}  // namespace win_utils
