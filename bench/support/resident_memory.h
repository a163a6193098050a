#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace wendl::bench {

// Resident set size in MB ("VmRSS" or "VmHWM" of /proc/self/status).
inline double residentMb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(key.size())) / 1024.0;
        }
    }
    return 0;
}

// The current resident set size in MB, the figure "VmRSS" gives, read from the short
// /proc/self/statm: cheap enough to sample inside a timed loop.
inline double residentNowMb()
{
    const int descriptor = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;
    }
    char text[128];
    const ssize_t length = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (length <= 0) {
        return 0;
    }
    text[length] = '\0';
    char *rest = nullptr;
    std::strtoull(text, &rest, 10); // total program size
    const unsigned long long pages = std::strtoull(rest, nullptr, 10);
    return double(pages) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace wendl::bench
