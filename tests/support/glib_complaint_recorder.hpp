#pragma once
// GLib's and GTK's own complaints, their criticals and warnings, recorded as
// they are logged in this process: a desktop flow that draws one has a fault,
// even where it goes on working.

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

// Every critical or warning that GLib logs in this process from install() on,
// from any thread; each is still written where GLib writes it. GLib takes one
// writer per process: install() once, before anything logs.
class GlibComplaintRecorder {
public:
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] { g_log_set_writer_func(&write, nullptr, nullptr); });
    }

    // What was recorded so far, as "<domain>-<level>: <message>".
    static std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> guard(lock());
        return complaints();
    }

private:
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer data) {
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            std::string domain = "GLib";
            std::string message;
            for (gsize i = 0; i < count; ++i) {
                const std::string key = fields[i].key;
                const char* value = static_cast<const char*>(fields[i].value);
                if (fields[i].length >= 0 || value == nullptr) {
                    continue;  // binary fields carry no text
                }
                if (key == "GLIB_DOMAIN") {
                    domain = value;
                } else if (key == "MESSAGE") {
                    message = value;
                }
            }
            const char* name = (level & G_LOG_LEVEL_WARNING) != 0    ? "WARNING"
                               : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL"
                                                                     : "ERROR";
            std::lock_guard<std::mutex> guard(lock());
            complaints().push_back(domain + "-" + name + ": " + message);
        }
        return g_log_writer_default(level, fields, count, data);
    }

    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& complaints() {
        static std::vector<std::string> list;
        return list;
    }
};

}  // namespace qv::test
