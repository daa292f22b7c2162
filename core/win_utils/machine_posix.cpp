// This computer's identity here: the system's machine id and the login name.
#include "win_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace win_utils {

std::string MachineId() {
    // The first file whose first line is not empty after trimming wins; a missing or blank one
    // passes the search on to the next.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (in && std::getline(in, id)) {
            while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
            if (!id.empty()) return id;
        }
    }
    return std::string();
}

std::string UserName() {
    const std::string fromEnvironment = EnvironmentVariable("USER");
    if (!fromEnvironment.empty()) return fromEnvironment;
    // Without USER, the name comes from the real user id. The entry lies in the C library's static
    // storage, hence the copy.
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? std::string(entry->pw_name) : std::string();
}

}  // namespace win_utils
