// What a shell command prints on its standard output (pactl's answers, mostly).
#pragma once

#include <cstdio>
#include <string>

// Standard error is dropped; a command that cannot start gives "".
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    return out;
}
