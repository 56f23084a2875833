#include "main/entry.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "main/protocol_uri_forwarder.hpp"
#include "main/run_application.hpp"
#include "operations/product_identity.hpp"
#include "platform/system/named_mutex.hpp"
#include "ui/edition.hpp"
#include "ui/product_setting.hpp"
#include "update/handover.hpp"
#include "update/trial.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tevrin {

std::string running_mutex_name() {
    std::string guid = kProductGuid;
    std::transform(guid.begin(), guid.end(), guid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "TevrinRunningMutex_" + guid;
}

int RunEntry(const qv::CommandLineArguments& arguments) {
    const auto settings = boost::make_shared<settings::ProductSetting>();
    const boost::filesystem::path folder = settings->user_data_path();

    // Held until the process ends, by every process of the program, including
    // those of an update. A lock that cannot be had ends the start: running
    // without it could put two agents on one store.
    static const qv::platform::NamedMutex running(running_mutex_name());
    const bool already_running = running.already_existed();

    // The hand-off comes before the log file is taken: the process that hands a
    // URI on leaves no line in the log it shares with the running instance, not
    // even the web client's own lines about ports that did not answer.
    const std::string scheme(kUriScheme);
    if (already_running && arguments.has_prefix(scheme)) {
        ProtocolUriForwarder(settings->plain_server_ports())
            .forward(arguments.find_with_prefix(scheme));
        return 0;
    }

    const std::filesystem::path log_folder = folder.string();
    qv::add_log_target(boost::make_shared<qv::FileLogTarget>(
        log_folder / settings->log_file_name, log_folder / settings->old_log_file_name,
        settings->log_size_limit));
    // A malformed setting of the environment ends the start before anything
    // runs: told on standard error (by main) with a non-zero exit, not only
    // in the log.
    try {
        settings::update_locations();
    } catch (const qv::ParameterException& error) {
        const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
        const std::string text =
            message != nullptr ? *message : "TEVRIN_UPDATE_LOCATIONS is malformed";
        LogFormat(qv::kLogFatal, "Cannot start: %s", text);
        throw std::runtime_error(text);
    }
    const bool updating =
        arguments.has_option("--update") || arguments.has_option("--update-stage-one-json") ||
        arguments.has_option("--update-complete") || arguments.has_option("--update-trial") ||
        arguments.has_option("--update-put-off");
    if (already_running && !updating) {
        const std::string message = settings->name + " already running, aborting..";
        LogText(qv::kLogInfo, message.c_str());
        // Whoever started it from a terminal sees why nothing more happens.
        std::fprintf(stderr, "%s\n", message.c_str());
        return 0;
    }

    // A process that an update started holds the role from here on: the one
    // that started it may end now. The updated program, and a run on trial,
    // tell it only once their local API answers (RunApplication).
    const bool on_trial =
        arguments.has_option("--update-complete") || arguments.has_option("--update-trial");
    if (!on_trial && !qv::update::AcceptHandover()) {
        LogText(qv::kLogInfo, "The update was given up by the program that started this one");
        return 0;
    }

    LogFormat(qv::kLogInfo, "Version: %s", std::string(kVersion));
    // An update of the installation on trial that nobody watches any more is
    // carried on by this start, which then watches the run of the installed
    // program it starts instead of running the agent itself.
    if (!updating) {
        try {
            if (const std::optional<int> code =
                    qv::update::TakePartInTrial(*make_update_setting(), StartupDeadline())) {
                return *code;
            }
        } catch (...) {
            LogFormat(qv::kLogError, "The update's trial was not looked at: %s",
                      qv::describe_current_exception());
        }
    }
    try {
        return RunApplication(arguments, settings);
    } catch (...) {
        LogFormat(qv::kLogFatal, "Unhandled exception: %s", qv::describe_current_exception());
        return 0;
    }
}

}  // namespace tevrin
