#pragma once
// The program's log file read line by line with the process that wrote each:
// the processes of an update share one log, and tests tell them apart by it.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qv::test {

struct LogLine {
    pid_t pid;
    std::string message;
};

inline std::vector<LogLine> read_log(const std::filesystem::path& path) {
    // "<date> <time> {<process>:<thread>}:<level> <message>", the ids padded with blanks
    static const std::regex line_format(R"(^\S+ \S+ \{ *(\d+) *: *\d+ *\}:\S+ +(.*)$)");
    std::vector<LogLine> lines;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (std::regex_match(line, match, line_format)) {
            lines.push_back({static_cast<pid_t>(std::stol(match[1])), match[2]});
        }
    }
    return lines;
}

// The first process that logged a message starting with `prefix`.
inline std::optional<pid_t> process_of(const std::vector<LogLine>& lines,
                                       const std::string& prefix) {
    for (const LogLine& line : lines) {
        if (line.message.rfind(prefix, 0) == 0) {
            return line.pid;
        }
    }
    return std::nullopt;
}

// The messages of one process, in order.
inline std::vector<std::string> messages_of(const std::vector<LogLine>& lines, pid_t pid) {
    std::vector<std::string> messages;
    for (const LogLine& line : lines) {
        if (line.pid == pid) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

}  // namespace qv::test
