#pragma once
// The process-wide log: a call names a numeric level and a message; every
// registered target receives every message. Nothing is filtered.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

enum LogLevel : int {
    kLogFatal = 100,
    kLogError = 200,
    kLogWarning = 300,
    kLogInfo = 400,
    kLogDebug = 500,
    kLogTrace = 600,
    kLogTraceDetailed = 700,
};

// The name a level shows in a log line: "INFO   ", "TRACE_DETAILED", "UNKNOWN", ...
const char* log_level_name(int level);

// Everything a line shows besides its message.
struct LogLineFields {
    std::string date;  // "YYYY-MM-DD hh:mm:ss"
    unsigned long process_id = 0;
    unsigned long thread_id = 0;
    unsigned indent = 0;
    int level = 0;
};

// Replaces the placeholders of `line_template` ("%date%", "%processId%", "%threadId%",
// "%level%", "%indents%", then "%message%"), each in one pass, so text already
// inserted, the message included, is never scanned again. The message goes in
// with its control bytes escaped (printable_text): one message, one line, whose
// content can never start another.
std::string expand_log_line(const std::string& line_template, const LogLineFields& fields,
                            const std::string& message);

class LogTarget {
public:
    virtual ~LogTarget() = default;
    // Must not throw: logging never fails its caller.
    virtual void write(unsigned indent, int level, const std::string& message) = 0;
};

class LogInstance {
public:
    static boost::shared_ptr<LogInstance> instance();

    // Registered at start-up, before any other thread logs.
    void add_target(boost::shared_ptr<LogTarget> target);
    std::vector<boost::shared_ptr<LogTarget>> targets() const { return targets_; }
    const std::string& line_template() const { return line_template_; }

    // The line of `message` from the template, for the calling process and thread.
    std::string format_line(unsigned indent, int level, const std::string& message) const;

private:
    std::string line_template_ = "%date% {%processId%:%threadId%}:%level% %indents%%message%";
    std::vector<boost::shared_ptr<LogTarget>> targets_;
};

void add_log_target(boost::shared_ptr<LogTarget> target);

// Appends lines to a file, moving it to `backup_path` when the next line would
// reach `maximum_size` bytes, so at most one older generation exists. The file
// is private to the user (0600; an existing one is tightened when opened) and
// never opened through a symbolic link. A file that cannot be opened loses its
// lines; standard error tells why, once until the file opens again.
class FileLogTarget : public LogTarget {
public:
    FileLogTarget(std::filesystem::path log_path, std::filesystem::path backup_path,
                  int maximum_size);
    void write(unsigned indent, int level, const std::string& message) override;

private:
    void open_locked();
    void rotate_locked();

    boost::mutex lock_;
    boost::shared_ptr<std::FILE> file_;
    std::filesystem::path log_path_;
    std::filesystem::path backup_path_;
    int maximum_size_;
    bool failure_reported_ = false;
};

// Formats with one argument through boost::format ("%1%" or "%s"). A format whose
// placeholders do not fit its argument throws boost::io::format_error.
std::string FormatString(const char* format, const std::string& argument);
std::string FormatString(const char* format, const char* argument);
std::string FormatString(const char* format, int argument);

}  // namespace qv

void log_message(int level, const std::string& message);
void LogText(int level, const char* text);
void LogFormat(int level, const char* format, const std::string& argument);
