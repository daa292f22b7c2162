/*
 * Builds ZIP archives with libzip from a list of entries, damages finished ones and packs a sample
 * client package. WriteClientPackage collects entries with GBK or UTF-8 names and hands them to
 * Write, which adds them in order; the file itself is produced when the archive is closed. Once
 * the archive is open, errors go through Fail, which discards it and throws std::runtime_error.
 */
#include "zip_fixture.h"

#include <zip.h>

#include <iconv.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zip_fixture {

namespace {

[[noreturn]] void Fail(zip_t* archive, const std::string& what) {
    // The message is copied before zip_discard frees the archive that owns it.
    const std::string reason = archive ? zip_strerror(archive) : "";
    if (archive) zip_discard(archive);
    throw std::runtime_error("zip_fixture: " + what + ": " + reason);
}

}  // namespace

void Write(const std::string& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_fixture: cannot create " + path);
    for (const Entry& entry : entries) {
        // CP437 tells libzip to store the bytes as they are and leave bit 11 clear, without
        // guessing (a guessed UTF-8 name would get a Unicode path field).
        const zip_flags_t nameFlags =
            entry.NameEncoding == Entry::Encoding::Utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
        zip_int64_t index;
        const bool folder = !entry.Name.empty() && entry.Name.back() == '/';
        if (folder) {
            index = zip_dir_add(archive, entry.Name.c_str(), nameFlags);
        } else {
            // With a last argument of 0 libzip neither copies nor frees the buffer, and it reads
            // the data only in zip_close, so the entries must stay alive and unchanged until then.
            // A source file is read at that point too.
            zip_source_t* source =
                entry.SourceFile.empty()
                    ? zip_source_buffer(archive, entry.Data.data(), entry.Data.size(), 0)
                    : zip_source_file(archive, entry.SourceFile.c_str(), 0, -1);
            if (!source) Fail(archive, "source of " + entry.Name);
            index = zip_file_add(archive, entry.Name.c_str(), source, nameFlags | ZIP_FL_OVERWRITE);
            // On success the archive owns the source; on failure it is still the caller's and has
            // to be freed here.
            if (index < 0) {
                zip_source_free(source);
                Fail(archive, "add " + entry.Name);
            }
            if (zip_set_file_compression(archive, zip_uint64_t(index),
                                         entry.Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
                Fail(archive, "compression of " + entry.Name);
        }
        if (index < 0) Fail(archive, "add " + entry.Name);
        // The upper 16 bits of the external attributes hold the Unix st_mode: 0100755 is 0x81ED
        // and becomes 0x81ED0000.
        if (entry.UnixMode &&
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.UnixMode << 16) != 0)
            Fail(archive, "mode of " + entry.Name);
    }
    if (zip_close(archive) != 0) Fail(archive, "write " + path);
}

bool Corrupt(const std::string& path, const std::string& marker) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = bytes.find(marker);
    if (at == std::string::npos) return false;
    // For the marker "abcd" index 2 is hit: 'c' (0x63) becomes 'C' (0x43). The length stays the
    // same, so the archive's offsets still hold.
    bytes[at + marker.size() / 2] ^= 0x20;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

std::string Gbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == iconv_t(-1)) throw std::runtime_error("zip_fixture: no GBK converter");
    // Room to spare, cut to size afterwards: "仓库" has 6 UTF-8 bytes, which gives a buffer of 16;
    // iconv writes 4 and leaves oLeft at 12, so the resize keeps 4.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* o = out.data();
    std::size_t oLeft = out.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    iconv_close(cd);
    if (rc == std::size_t(-1)) throw std::runtime_error("zip_fixture: not GBK: " + utf8);
    out.resize(out.size() - oLeft);
    return out;
}

void WriteClientPackage(const std::string& path, const ClientPackage& package) {
    std::vector<Entry> entries;
    Entry common;
    common.Name = Gbk("仓库软件/公共文件/");
    entries.push_back(common);
    if (!package.ClientFile.empty()) {
        Entry client;
        client.Name = Gbk("仓库软件/公共文件/") + package.ClientName;
        client.SourceFile = package.ClientFile;
        client.UnixMode = 0100755;
        entries.push_back(client);
    }
    Entry readme;
    readme.Name = Gbk("仓库软件/公共文件/说明.txt");
    readme.Data = "client files";
    entries.push_back(readme);
    if (package.PaddingBytes > 0) {
        // Bytes of a simple generator: nothing a compressor could shrink.
        Entry padding;
        padding.Name = "仓库软件/公共文件/data.bin";
        padding.NameEncoding = Entry::Encoding::Utf8;
        padding.Stored = true;
        padding.Data.resize(package.PaddingBytes);
        // The fixed start value gives the same bytes on every run. It must not be zero: from zero
        // the shifts and XORs yield only zeros.
        std::uint32_t x = 2463534242u;
        for (char& c : padding.Data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x & 0xFF);
        }
        entries.push_back(padding);
    }
    if (package.WithBatch) {
        Entry batch;
        batch.Name = "仓库软件/ocx_dll_5/_regAll.bat";
        batch.NameEncoding = Entry::Encoding::Utf8;
        batch.Data = package.BatchScript;
        entries.push_back(batch);
    }
    Entry fonts;
    fonts.Name = "仓库软件/Fonts/";
    fonts.NameEncoding = Entry::Encoding::Utf8;
    entries.push_back(fonts);
    Write(path, entries);
}

}  // namespace zip_fixture
