// Windows: the client library is the program resource LIBMYSQL of type DBLIB
// (resources/kestrova_dblib.rc.in), mapped with the executable for its whole life.
#include "client_library.h"

#include "win_utils.h"

#include <cstddef>

std::string_view EmbeddedClientLibrary() {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!win_utils::ProgramResource("DBLIB", "LIBMYSQL", data, size)) return {};
    return std::string_view(static_cast<const char*>(data), size);
}
