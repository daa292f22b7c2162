// Code pages (POSIX stand-in: iconv).
#include "support_posix.h"

#include <iconv.h>

namespace win_utils {

// ---- code pages ---------------------------------------------------------------------

std::string GbkToUtf8(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == iconv_t(-1)) return bytes;
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 8);
    const char* in = bytes.data();
    size_t inLeft = bytes.size();
    char buf[1024];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        const size_t rc = iconv(cd, const_cast<char**>(&in), &inLeft, &o, &oLeft);
        out.append(buf, size_t(o - buf));
        if (rc == size_t(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or cut sequence: one replacement character, then go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

// The stand-in's ANSI code page is GBK.
std::string AnsiToUtf8(const std::string& bytes) {
    return GbkToUtf8(bytes);
}

bool Utf8ToGbk(const std::string& utf8, std::string& bytes) {
    bytes.clear();
    // Without //TRANSLIT or //IGNORE: a character GBK lacks is an error (EILSEQ), as is a
    // sequence that is no UTF-8.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == iconv_t(-1)) return false;
    const char* in = utf8.data();
    size_t inLeft = utf8.size();
    char buf[1024];
    bool ok = true;
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        const size_t rc = iconv(cd, const_cast<char**>(&in), &inLeft, &o, &oLeft);
        bytes.append(buf, size_t(o - buf));
        if (rc == size_t(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (!ok) bytes.clear();
    return ok;
}

}  // namespace win_utils
