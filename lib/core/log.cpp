/*
 * Builds log lines from a template and hands each message to every registered target. log_message
 * reads the calling thread's indent, copies the target list from the never-destroyed LogInstance
 * and calls write on each. FileLogTarget formats the line through LogInstance::format_line, then,
 * under its own mutex, opens the file on demand, rotates it to the backup when the next line would
 * reach the size limit, and appends and flushes. The target list itself has no lock, so it must be
 * complete before other threads log.
 */
#include "core/log.hpp"

#include "core/printable_text.hpp"
#include "platform/system/files.hpp"
#include "platform/system/process.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/tss.hpp>

#include <cstdint>
#include <locale>
#include <sstream>
#include <system_error>

namespace qv {
namespace {

// Ids are left-aligned in a five-character column; longer ones are never cut.
std::string padded_id(unsigned long id) {
    // Example: id 42 becomes "42" and three spaces; id 123456 stays six characters.
    std::string text = std::to_string(id);
    if (text.size() < 5) {
        text.append(5 - text.size(), ' ');
    }
    return text;
}

std::string indentation(unsigned indent) {
    if (indent == 0) {
        return {};
    }
    // Level 1 is four spaces and each further level adds "|   ": level 3 gives "    |   |   ",
    // twelve characters; level 0 gives nothing.
    std::string text = "    ";
    for (unsigned i = 1; i < indent; ++i) {
        text += "|   ";
    }
    return text;
}

std::string current_date_text() {
    std::ostringstream out;
    // The locale owns the facet and deletes it.
    out.imbue(
        std::locale(out.getloc(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S%F%Q")));
    // second_clock gives local time in whole seconds.
    out << boost::posix_time::second_clock::local_time();
    return out.str();
}

unsigned& thread_indent() {
    // Each thread has its own counter, allocated at 0 on its first log call; thread_specific_ptr
    // deletes it when that thread ends.
    static boost::thread_specific_ptr<unsigned> indent;
    if (indent.get() == nullptr) {
        indent.reset(new unsigned(0));
    }
    return *indent;
}

// Deleter for the shared_ptr that holds the open log file.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Names are padded to seven characters so the columns line up, except "TRACE_DETAILED"; a value
// outside the enum gives "UNKNOWN".
const char* log_level_name(int level) {
    switch (level) {
        case kLogFatal:
            return "FATAL  ";
        case kLogError:
            return "ERROR  ";
        case kLogWarning:
            return "WARNING";
        case kLogInfo:
            return "INFO   ";
        case kLogDebug:
            return "DEBUG  ";
        case kLogTrace:
            return "TRACE  ";
        case kLogTraceDetailed:
            return "TRACE_DETAILED";
        default:
            return "UNKNOWN";
    }
}

std::string expand_log_line(const std::string& line_template, const LogLineFields& fields,
                            const std::string& message) {
    std::string line = line_template;
    // The message is replaced last, so a message containing "%date%" or another placeholder stays
    // literal instead of being expanded by a later pass.
    boost::algorithm::replace_all(line, "%date%", fields.date);
    boost::algorithm::replace_all(line, "%processId%", padded_id(fields.process_id));
    boost::algorithm::replace_all(line, "%threadId%", padded_id(fields.thread_id));
    boost::algorithm::replace_all(line, "%level%", log_level_name(fields.level));
    boost::algorithm::replace_all(line, "%indents%", indentation(fields.indent));
    // Messages carry text of pages and peers: escaped, none can end its line
    // early and write one that looks like the agent's own.
    boost::algorithm::replace_all(line, "%message%", printable_text(message));
    return line;
}

// Every call returns a copy of the same shared pointer; the local static is built once, even when
// several threads make the first call together.
boost::shared_ptr<LogInstance> LogInstance::instance() {
    // Never destroyed: threads and static destructors may still log while the
    // process ends.
    static const auto* const the_instance =
        new boost::shared_ptr<LogInstance>(boost::make_shared<LogInstance>());
    return *the_instance;
}

void LogInstance::add_target(boost::shared_ptr<LogTarget> target) {
    targets_.push_back(std::move(target));
}

std::string LogInstance::format_line(unsigned indent, int level, const std::string& message) const {
    // Date and ids are read now, so a line shows the time of writing and the process and thread
    // that wrote it.
    LogLineFields fields;
    fields.date = current_date_text();
    fields.process_id = platform::current_process_id();
    fields.thread_id = platform::current_thread_id();
    fields.indent = indent;
    fields.level = level;
    return expand_log_line(line_template_, fields, message);
}

void add_log_target(boost::shared_ptr<LogTarget> target) {
    LogInstance::instance()->add_target(std::move(target));
}

FileLogTarget::FileLogTarget(std::filesystem::path log_path, std::filesystem::path backup_path,
                             int maximum_size)
    : log_path_(std::move(log_path)),
      backup_path_(std::move(backup_path)),
      maximum_size_(maximum_size) {}

void FileLogTarget::write(unsigned indent, int level, const std::string& message) {
    try {
        // Formatting happens before the lock, so only opening, rotating and writing are serialised
        // between threads.
        const std::string line = LogInstance::instance()->format_line(indent, level, message);
        boost::lock_guard<boost::mutex> guard(lock_);
        // Opened on first write, and tried again on each later write after a failed opening.
        if (!file_) {
            open_locked();
        }
        if (file_) {
            // Append mode starts at the end, so the position is the size of what is
            // already there, including lines of an earlier run.
            const std::int64_t size = platform::stream_position(file_.get());
            // Example: limit 1000, file at 990 bytes, line of 10 bytes: 990 + 10 >= 1000 rotates,
            // so no file reaches the limit; the newline is not counted. A negative position skips
            // rotation.
            if (size >= 0 && size + static_cast<std::int64_t>(line.size()) >= maximum_size_) {
                rotate_locked();
            }
        }
        // Rotation can leave no file when reopening fails; the line is then lost.
        if (file_) {
            std::fprintf(file_.get(), "%s\n", line.c_str());
            // Flushed after each line, so written lines are on disk even if the process ends
            // abruptly.
            std::fflush(file_.get());
        }
    } catch (...) {
        // A lost line is never reported: logging must not fail its caller.
    }
}

void FileLogTarget::open_locked() {
    std::error_code error;
    std::FILE* file = platform::open_private_file_for_append(log_path_, error);
    if (file != nullptr) {
        file_.reset(file, FileCloser());
        // Reset so that a later run of failed openings is reported again.
        failure_reported_ = false;
        return;
    }
    // The log cannot tell of its own failure; standard error can, once for each
    // run of failed openings.
    if (!failure_reported_) {
        failure_reported_ = true;
        // Too many symbolic link levels is the error the private open gives for a link it will not
        // follow, so that case gets its own reason.
        const std::string reason = error == std::errc::too_many_symbolic_link_levels
                                       ? "it is a symbolic link, which is not followed"
                                       : error.message();
        std::fprintf(stderr, "Log file %s not opened: %s\n",
                     printable_text(log_path_.string()).c_str(), reason.c_str());
    }
}

void FileLogTarget::rotate_locked() {
    // Closed before the rename so the backup holds every flushed line. The filesystem calls below
    // throw on failure; write's catch absorbs that, the line is lost, and the next write reopens
    // the original path.
    file_.reset();
    if (std::filesystem::exists(backup_path_)) {
        std::filesystem::remove(backup_path_);
    }
    std::filesystem::rename(log_path_, backup_path_);
    open_locked();
}

std::string FormatString(const char* format, const std::string& argument) {
    return (boost::format(format) % argument).str();
}

std::string FormatString(const char* format, const char* argument) {
    return (boost::format(format) % argument).str();
}

std::string FormatString(const char* format, int argument) {
    return (boost::format(format) % argument).str();
}

}  // namespace qv

void log_message(int level, const std::string& message) {
    // No level filtering happens here: every target receives every level.
    const unsigned indent = qv::thread_indent();
    const std::vector<boost::shared_ptr<qv::LogTarget>> targets =
        qv::LogInstance::instance()->targets();
    for (const boost::shared_ptr<qv::LogTarget>& target : targets) {
        target->write(indent, level, message);
    }
}

void LogText(int level, const char* text) {
    // A null text logs an empty message.
    log_message(level, text != nullptr ? std::string(text) : std::string());
}

void LogFormat(int level, const char* format, const std::string& argument) {
    // A format_error from FormatString reaches the caller, since it is thrown while building the
    // argument, before any target's write is called.
    log_message(level, qv::FormatString(format, argument));
}
