// The network adapters, DNS and the computer's identity (Win32).
#include "support_win.h"

#include <windns.h>

namespace win_utils {

// ---- network adapters -------------------------------------------------------------------

std::string AdapterReport() {
    // By its full path in the system folder: started by bare name, the search would run an
    // ipconfig.exe placed beside the program or in the current folder first.
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    std::string output;
    if (length == 0 || length >= MAX_PATH) return output;
    RunHiddenCapture(ToUtf8(WithTrailingBackslash(std::wstring(system, length))) + "ipconfig.exe",
                     {"/all"}, output);
    return output;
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
