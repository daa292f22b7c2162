// Builds ZIP archives for the package tests and the unzip benchmark with libzip: names
// stored as raw bytes without the UTF-8 flag (GBK, as a Chinese Windows packs them) or as
// UTF-8 with the flag, Unix modes (executables, symbolic links), folders, stored or
// deflated data, and damaged copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip_fixture {

struct Entry {
    enum class Encoding {
        Raw,   // the name's bytes as given, general purpose bit 11 clear
        Utf8,  // the name is UTF-8, bit 11 set
    };
    std::string Name;  // bytes as stored ("/" between parts; a folder ends with "/")
    Encoding NameEncoding = Encoding::Raw;
    std::string Data;                       // content (ignored for a folder)
    std::string SourceFile;                 // when set, the content is read from this file instead
    std::optional<std::uint32_t> UnixMode;  // st_mode, e.g. 0100755 or 0120777
    bool Stored = false;  // no compression (the data appears as it is in the archive)
};

// Writes the archive (replacing a file of that name); std::runtime_error on failure.
void Write(const std::string& path, const std::vector<Entry>& entries);

// Flips one byte in the middle of the first place where `marker` occurs in the file: a
// stored entry whose data holds the marker no longer matches its CRC. False when the
// marker is not there.
bool Corrupt(const std::string& path, const std::string& marker);

// UTF-8 text as GBK bytes (the ANSI code page of a Chinese Windows).
std::string Gbk(const std::string& utf8);

// The warehouse client package as it is shipped ("仓库软件/..."): the common files with the
// client and a readme, the control registration's batch file, an empty fonts folder.
struct ClientPackage {
    std::string ClientFile;  // the client's executable, packed as the client; "" for none
    std::string ClientName = "TORMELI";  // its name in the common files
    bool WithBatch = true;
    std::string BatchScript = "exit 0\n";  // the batch file's content (a shell script here)
    std::size_t PaddingBytes = 0;  // an incompressible file of this size among the common files
};
void WriteClientPackage(const std::string& path, const ClientPackage& package);

}  // namespace zip_fixture
