// Whole files read and written in one call, and what the product's file logger wrote.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orv::test {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces the file's contents (creating it with the process's umask).
inline void writeFile(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Names of the entries of a directory, sorted, to show that no auxiliary file was left behind.
inline std::vector<std::string> entryNames(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of the log files (worker-*.log) in `directory`, oldest file first; none when the
// directory does not exist (yet).
inline std::vector<std::string> readLogLines(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("worker-") && name.ends_with(".log")) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::istringstream content(readFile(file));
        for (std::string line; std::getline(content, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A log line without its "[yyyy-MM-dd HH:mm:ss] " prefix (22 characters); a line without one
// as it is.
inline std::string logMessage(const std::string& line) {
    if (line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ') {
        return line.substr(22);
    }
    return line;
}

// The messages of the log files in `directory`, in the order they were written.
inline std::vector<std::string> readLogMessages(const std::filesystem::path& directory) {
    std::vector<std::string> messages;
    for (const auto& line : readLogLines(directory)) {
        messages.push_back(logMessage(line));
    }
    return messages;
}

} // namespace orv::test
