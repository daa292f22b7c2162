// Code pages (POSIX stand-in: iconv).
#include "support_posix.h"

#include <iconv.h>

namespace win_utils {

// ---- code pages ---------------------------------------------------------------------

std::string AnsiToUtf8(const std::string& bytes) {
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
}  // namespace win_utils
