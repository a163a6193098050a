#pragma once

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

} // namespace wendl::bench
