/*
 * Assembles a TrueType font in memory and returns it as a string of bytes. One function per table
 * writes its fields through a chained big-endian writer and returns the table without padding. The
 * public function then places the tables behind a directory that records the checksum, offset and
 * length of each. Some values must agree across tables: the glyph count, the advance width, the
 * box coordinates and the length of the glyph data, from which the location table is derived. The
 * adjustment in the head table is filled in last, because it depends on every other byte of the
 * file.
 */
#include "tiny_font.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace wine_support {

namespace {

// Big-endian writer for the sfnt structures.
class Bytes {
public:
    Bytes& u8(std::uint8_t v) {
        data_.push_back(static_cast<char>(v));
        return *this;
    }
    // The high byte goes first, so 0x0102 becomes 01 02. The signed and wider writers all end up
    // here, which keeps the byte order in one place.
    Bytes& u16(std::uint16_t v) {
        return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
    }
    Bytes& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
    Bytes& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
    }
    Bytes& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
    }
    // The array type accepts only a literal of four characters plus its terminator, and the
    // terminator is not written.
    Bytes& tag(const char (&t)[5]) {
        data_.append(t, 4);
        return *this;
    }
    Bytes& raw(const std::string& bytes) {
        data_ += bytes;
        return *this;
    }
    const std::string& str() const { return data_; }

private:
    std::string data_;
};

// Sums the table as big-endian 32-bit words, wrapping on overflow. Padding is added to a copy, so
// callers can pass a table of any length. The casts to unsigned char matter where char is signed:
// a byte such as 0xF5 would otherwise spread its sign into the higher bits.
std::uint32_t Checksum(const std::string& table) {
    std::string padded = table;
    while (padded.size() % 4 != 0) padded.push_back('\0');
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        sum += (static_cast<std::uint32_t>(static_cast<unsigned char>(padded[i])) << 24) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(padded[i + 1])) << 16) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(padded[i + 2])) << 8) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(padded[i + 3]));
    }
    return sum;
}

// Correct for ASCII only: each character becomes a zero byte and itself, so "A" gives 00 41.
std::string Utf16BigEndian(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

constexpr std::uint16_t kUnitsPerEm = 1000;
constexpr std::uint16_t kAdvance = 600;
constexpr std::uint16_t kNumGlyphs = 2;

// The tables are written field by field, in the order the TrueType format defines them.
// clang-format off
std::string HeadTable()
{
    Bytes b;
    // The adjustment follows two 32-bit fields and so sits at byte 8, the position the final patch
    // relies on. It has to be zero while the checksums are taken.
    b.u32(0x00010000).u32(0x00010000).u32(0 /* checkSumAdjustment, patched later */)
        .u32(0x5F0F3CF5).u16(0x000B).u16(kUnitsPerEm)
        .u64(0xDA000000ull).u64(0xDA000000ull)  // created, modified (seconds since 1904)
        .i16(0).i16(0).i16(450).i16(700)          // bounding box of all glyphs
        .u16(0).u16(8).i16(2)
        .i16(0)   // short loca offsets
        .i16(0);
    return b.str();
}

std::string HheaTable()
{
    Bytes b;
    // The extremes follow from the box: its right side bearing is 600 - 450 = 150 and its extent
    // is 450. The last field says how many full advance and bearing pairs hmtx holds, here one per
    // glyph.
    b.u32(0x00010000).i16(800).i16(-200).i16(0).u16(kAdvance)
        .i16(0).i16(150).i16(450)                 // min lsb, min rsb, max extent
        .i16(1).i16(0).i16(0)                     // upright caret
        .i16(0).i16(0).i16(0).i16(0)
        .i16(0).u16(kNumGlyphs);
    return b.str();
}

std::string MaxpTable()
{
    Bytes b;
    // The 4 and the 1 are the largest point and contour counts of a glyph, so they must grow if
    // GlyfTable gets a more complex shape.
    b.u32(0x00010000).u16(kNumGlyphs).u16(4).u16(1).u16(0).u16(0).u16(2);
    for (int i = 0; i < 9; ++i)
        b.u16(0);
    return b.str();
}

// Glyph 0 (.notdef) is empty; glyph 1 is a box from (50,0) to (450,700).
std::string GlyfTable()
{
    Bytes b;
    // Coordinates are stored as steps from the previous point, all x values before all y values.
    // The x steps 50, 0, 400, 0 and y steps 0, 700, 0, -700 give (50,0), (50,700), (450,700) and
    // (450,0). The table is 34 bytes long.
    b.i16(1).i16(50).i16(0).i16(450).i16(700)
        .u16(3)                                   // last point of the only contour
        .u16(0)                                   // no instructions
        .u8(1).u8(1).u8(1).u8(1)                  // four points on the curve, long deltas
        .i16(50).i16(0).i16(400).i16(0)
        .i16(0).i16(700).i16(0).i16(-700);
    return b.str();
}

std::string LocaTable(std::size_t glyfLength)
{
    Bytes b;
    // Short offsets are stored halved, so the glyph data must have an even length; 34 bytes give
    // 17. There is one entry more than there are glyphs, and the equal first two mark glyph 0 as
    // empty.
    b.u16(0).u16(0).u16(static_cast<std::uint16_t>(glyfLength / 2));
    return b.str();
}

std::string HmtxTable()
{
    Bytes b;
    // The second bearing, 50, equals the left edge of the box in GlyfTable.
    b.u16(kAdvance).i16(0).u16(kAdvance).i16(50);
    return b.str();
}

// Windows Unicode cmap mapping "A" to glyph 1.
std::string CmapTable()
{
    Bytes b;
    // The subtable starts at byte 12, after a 4-byte header and one 8-byte record.
    b.u16(0).u16(1).u16(3).u16(1).u32(12);
    // The glyph is the character code plus the segment's delta, modulo 65536: 0x41 + (1 - 0x41) =
    // 1. The closing 0xFFFF segment has delta 1 and wraps to glyph 0. The length of 32 covers two
    // segments and must change if more are added.
    b.u16(4).u16(32).u16(0)
        .u16(4).u16(4).u16(1).u16(0)             // two segments
        .u16(0x41).u16(0xFFFF)                    // end codes
        .u16(0)
        .u16(0x41).u16(0xFFFF)                    // start codes
        .u16(static_cast<std::uint16_t>(1 - 0x41)).u16(1)
        .u16(0).u16(0);
    return b.str();
}

std::string NameTable(const std::string& family)
{
    // A PostScript name may not contain spaces, so "My Font" becomes "MyFont".
    std::string postscript;
    for (char c : family)
        if (c != ' ')
            postscript += c;
    // Name records have to be sorted, and since they differ only in their identifier, the list
    // stays in ascending order.
    const std::vector<std::pair<std::uint16_t, std::string>> names = {
        {1, family}, {2, "Regular"}, {3, "Kestrova:" + postscript}, {4, family}, {6, postscript}};
    Bytes records;
    std::string strings;
    for (const auto& [id, text] : names) {
        const std::string encoded = Utf16BigEndian(text);
        // The offset is the size of the string area before this text is added, so the append must
        // come after the record. For the family "Abc" the first record has length 6 and offset 0,
        // and "Regular" has length 14 and offset 6.
        records.u16(3).u16(1).u16(0x0409).u16(id)
            .u16(static_cast<std::uint16_t>(encoded.size()))
            .u16(static_cast<std::uint16_t>(strings.size()));
        strings += encoded;
    }
    Bytes b;
    // The third field is where the strings begin: a 6-byte header plus five 12-byte records puts
    // them at byte 66.
    b.u16(0).u16(static_cast<std::uint16_t>(names.size()))
        .u16(static_cast<std::uint16_t>(6 + 12 * names.size()))
        .raw(records.str()).raw(strings);
    return b.str();
}

std::string Os2Table()
{
    Bytes b;
    b.u16(4).i16(kAdvance).u16(400).u16(5).u16(0)
        .i16(650).i16(600).i16(0).i16(75)         // subscript
        .i16(650).i16(600).i16(0).i16(350)        // superscript
        .i16(50).i16(300)                         // strikeout
        .i16(0);
    for (int i = 0; i < 10; ++i)
        b.u8(0);                                  // PANOSE: any
    // First and last character are both 0x41 because cmap maps nothing else. The descent appears
    // twice, as -200 in the signed typographic field and as 200 in the unsigned Windows one.
    b.u32(1).u32(0).u32(0).u32(0)                 // Basic Latin
        .tag("NONE").u16(0x0040)                  // regular
        .u16(0x41).u16(0x41)
        .i16(800).i16(-200).i16(0)
        .u16(800).u16(200)
        .u32(1).u32(0)                            // code page 1252
        .i16(500).i16(700).u16(0).u16(0x20).u16(1);
    return b.str();
}

std::string PostTable()
{
    Bytes b;
    // Version 3 of this table carries no glyph names, so no name list follows the fixed fields.
    b.u32(0x00030000).u32(0).i16(-100).i16(50).u32(0).u32(0).u32(0).u32(0).u32(0);
    return b.str();
}

// clang-format on

}  // namespace

std::string MakeTinyTrueTypeFont(const std::string& familyName) {
    const std::string glyf = GlyfTable();
    // Sorted by tag, as the table directory requires.
    std::vector<std::pair<const char*, std::string>> tables = {{"OS/2", Os2Table()},
                                                               {"cmap", CmapTable()},
                                                               {"glyf", glyf},
                                                               {"head", HeadTable()},
                                                               {"hhea", HheaTable()},
                                                               {"hmtx", HmtxTable()},
                                                               {"loca", LocaTable(glyf.size())},
                                                               {"maxp", MaxpTable()},
                                                               {"name", NameTable(familyName)},
                                                               {"post", PostTable()}};

    const std::uint16_t count = static_cast<std::uint16_t>(tables.size());
    Bytes directory;
    // The search fields depend on the table count. For ten tables the largest power of two is 8,
    // giving 8 * 16 = 128, its logarithm 3 and the rest 160 - 128 = 32. The fixed 128 and 3 hold
    // for 8 to 15 tables.
    directory.u32(0x00010000)
        .u16(count)
        .u16(128)
        .u16(3)
        .u16(static_cast<std::uint16_t>(count * 16 - 128));
    // Offsets count from the start of the file; with ten tables the first one lies at 12 + 160 =
    // 172, a multiple of 4.
    std::size_t offset = 12 + 16 * tables.size();
    std::string body;
    std::size_t headOffset = 0;
    for (const auto& [tag, data] : tables) {
        // The directory records the true length, while the body below gets the padded data. The 34
        // bytes of glyf occupy 36, which keeps the next table aligned.
        directory.raw(std::string(tag, 4))
            .u32(Checksum(data))
            .u32(static_cast<std::uint32_t>(offset))
            .u32(static_cast<std::uint32_t>(data.size()));
        if (std::string(tag) == "head") headOffset = offset;
        std::string padded = data;
        while (padded.size() % 4 != 0) padded.push_back('\0');
        body += padded;
        offset += padded.size();
    }
    std::string font = directory.str() + body;
    // Taken while the field is still zero, so that the finished file sums to 0xB1B0AFBA. The head
    // entry in the directory keeps the checksum computed with the zero, as the format expects.
    const std::uint32_t adjustment = 0xB1B0AFBAu - Checksum(font);
    for (int i = 0; i < 4; ++i)
        font[headOffset + 8 + i] = static_cast<char>(adjustment >> (24 - 8 * i));
    return font;
}

}  // namespace wine_support
