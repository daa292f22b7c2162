// The adapter report: the IP helper's adapter list as ASCII lines, read by the MAC rules of
// the network identity, under an English and a Chinese code page alike.
#include <winsock2.h>

#include <iphlpapi.h>

#include "adapter_rules.h"
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <cstdio>

using namespace wine_support;

namespace {

// The hardware addresses of the adapters as the IP helper reports them, formatted the
// way ipconfig prints them ("02-FC-00-00-00-01"); six-byte, non-zero ones only.
std::vector<std::string> AdapterAddresses() {
    ULONG size = 64 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size) != NO_ERROR) return {};
    std::vector<std::string> result;
    for (auto* adapter = adapters; adapter; adapter = adapter->Next) {
        if (adapter->PhysicalAddressLength != 6) continue;
        bool zero = true;
        std::string text;
        char part[4];
        for (ULONG i = 0; i < 6; ++i) {
            zero = zero && adapter->PhysicalAddress[i] == 0;
            std::snprintf(part, sizeof part, i == 0 ? "%02X" : "-%02X",
                          adapter->PhysicalAddress[i]);
            text += part;
        }
        if (!zero) result.push_back(text);
    }
    return result;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& entry : list)
        if (entry == item) return true;
    return false;
}

}  // namespace

TEST_CASE("adapter report: every adapter's address is found, whatever the language") {
    // Read from ipconfig's text, an English system's labels ("Physical Address") gave no
    // entry at all, and the launcher ended at the first internet warehouse.
    const std::string report = win_utils::AdapterReport();
    const std::vector<std::string> addresses = AdapterAddresses();
    REQUIRE(!addresses.empty());
    for (const char c : report) CHECK(static_cast<unsigned char>(c) < 0x80);
    const std::vector<std::string> entries = MacEntriesFromAdapterReport(report);
    // Every address of the IP helper in its order; no all-zero address is kept.
    std::size_t next = 0;
    for (const std::string& address : addresses) {
        TRACE_ROW(address);
        bool found = false;
        for (; next < entries.size() && !found; ++next) found = entries[next] == address;
        CHECK(found);
    }
    CHECK(!Contains(entries, "00-00-00-00-00-00"));
}

TEST_CASE("adapter report: the MAC rules on a report as a Chinese Windows prints it") {
    // The same rules on fixed GBK bytes, so this run checks them whatever Wine prints.
    const std::string gbkLabel = "\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7";  // 物理地址
    const std::string report = "   " + gbkLabel +
                               ". . . . . . . . . . . . . : 00-1a-2B-3c-4D-5e\r\n"
                               "   Description . . . : Realtek\r\n"
                               "   " +
                               gbkLabel +
                               ". . . . . . . . . . . . . : 00-00-00-00-00-00\r\n"
                               "   " +
                               gbkLabel +
                               ". . . . . . . . . . . . . : 00-00-00-00-00-00-00-E0\r\n"
                               "   MAC . . . . . . . . . . . : 00:00:00:00:00:00\r\n"
                               "   " +
                               gbkLabel + ". . . . . . . . . . . . . : 00-1A-2B-3C-4D-5E\r\n";
    if (GetACP() != 936) {
        // Only a GBK code page turns these bytes into the label.
        CHECK(MacEntriesFromAdapterReport(report).empty());
        return;
    }
    const std::vector<std::string> expected = {"00-1A-2B-3C-4D-5E", "00-00-00-00-00-E0",
                                               "00-1A-2B-3C-4D-5E"};
    CHECK_EQ(MacEntriesFromAdapterReport(report), expected);
}

// No program is started for the report: one named ipconfig.exe in the current folder (the
// helper program, which prints nothing when given "/all") changes nothing.
TEST_CASE("adapter report: an ipconfig.exe in the current folder is not run") {
    const std::string folder = NewFolder("planted ipconfig");
    REQUIRE(CopyFileW(W(ChildExe()).c_str(), W(folder + "ipconfig.exe").c_str(), FALSE));
    wchar_t saved[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, saved);
    REQUIRE(SetCurrentDirectoryW(W(folder).c_str()));
    const std::string report = win_utils::AdapterReport();
    SetCurrentDirectoryW(saved);
    CHECK(!report.empty());
    CHECK(report.find("\r\n") != std::string::npos);
}
