#pragma once
// Keeps every line the process logs from the moment of first use, so a test can
// check what a call under test reported.

#include "core/log.hpp"

#include <boost/make_shared.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

class CapturedLog : public qv::LogTarget {
public:
    // The one capture of the process, registered on first use.
    static CapturedLog& instance() {
        static const boost::shared_ptr<CapturedLog> log = [] {
            auto created = boost::make_shared<CapturedLog>();
            qv::add_log_target(created);
            return created;
        }();
        return *log;
    }

    void write(unsigned, int level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::to_string(level) + " " + message);
    }

    // Each line as "<level> <message>", oldest first.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
