#pragma once
// The tray window with the edition's real host service and updater, run on a UI
// thread of its own over a test's desktop. The servers listen on ports the
// system picks, the data lives in a scratch folder, and the updater's locations
// point at a closed loopback port.

#include "host/running_host.hpp"
#include "platform/desktop/desktop.hpp"
#include "ui/application.hpp"
#include "update/update_setting.hpp"
#include "update/updater.hpp"
#include "web/server/loopback_client.hpp"

#include <boost/make_shared.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tevrin::test {

inline boost::shared_ptr<qv::update::UpdateSetting> unreachable_update_setting() {
    auto setting = boost::make_shared<qv::update::UpdateSetting>();
    setting->default_location = "//127.0.0.1:9/moskel";
    setting->fallback_location = "//127.0.0.1:9/moskel";
    return setting;
}

class RunningApplication {
public:
    RunningApplication(qv::platform::Desktop& desktop, Application::Options options,
                       std::chrono::milliseconds api_wait_limit = std::chrono::minutes(10))
        : desktop_(desktop),
          host_("1.14.1", boost::make_shared<TestProductSetting>()),
          updater_(&host_.instance(), &host_.database(), "1.14.1", unreachable_update_setting()) {
        host_.set_user_wait_limit(api_wait_limit);
        options.product_name = "MoskelDemo";
        std::promise<void> initialized;
        ui_thread_ = std::thread([this, &initialized, options = std::move(options)]() mutable {
            application_ = std::make_unique<Application>(desktop_, host_, updater_,
                                                         environment_.folder().path().string(),
                                                         std::move(options));
            application_->Initialize();
            initialized.set_value();
            application_->Run();
            application_->Shutdown();
            host_.join();
            ended_.set_value();
        });
        initialized.get_future().wait();
        wait_for_loop();
    }

    ~RunningApplication() {
        if (!has_ended()) {
            desktop_.post([this] { application_->Exit(); });
        }
        ui_thread_.join();
        for (std::thread& call : calls_) {
            call.join();
        }
        application_.reset();
    }

    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;

    Application& application() { return *application_; }
    host::HostService& host() { return host_; }
    const boost::filesystem::path resource_folder() const {
        return environment_.folder().path().string();
    }

    // Runs `call` on the UI thread and returns what it returns.
    template <class Call>
    auto on_ui(Call call) {
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto result = task.get_future();
        if (!desktop_.post([&task] { task(); })) {
            throw std::runtime_error("the loop has ended");
        }
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("the UI thread did not run the call");
        }
        return result.get();
    }

    // The body of a GET on the plain server, read as far as Content-Length says:
    // a server stopped right after its answer closes the connection only when
    // the process ends, as a browser does not need it to.
    std::string get(const std::string& target) {
        qv::web::test::LoopbackClient client(host_.plain_port());
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client.read_body();
    }

    // The body of a GET on the TLS server. Each server runs one call at a time: a
    // call that waits for the user holds its server, not the other one.
    std::string get_tls(const std::string& target) {
        return qv::test::run_peer(
                   {"curl", "-s", "-S", "--max-time", "30", "--cacert",
                    std::string(TEVRIN_SOURCE_DIR) + "/resources/tls/root-ca.pem",
                    "https://127.0.0.1:" + std::to_string(host_.tls_port()) + target})
            .output;
    }

    // The same on threads of their own, for calls that wait for the user. The
    // threads are joined after the application has ended, so a test that fails
    // early does not wait for the API's time limit.
    std::future<std::string> get_later(const std::string& target) {
        return later([this, target] { return get(target); });
    }
    std::future<std::string> get_tls_later(const std::string& target) {
        return later([this, target] { return get_tls(target); });
    }

    bool has_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

private:
    template <class Call>
    std::future<std::string> later(Call call) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto result = answer->get_future();
        calls_.emplace_back([answer, call = std::move(call)] {
            try {
                answer->set_value(call());
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        });
        return result;
    }

    // Posted work runs once the loop has started, that is after the servers bound.
    void wait_for_loop() {
        std::promise<void> running;
        desktop_.post([&running] { running.set_value(); });
        running.get_future().wait();
    }

    HostEnvironment environment_;
    qv::platform::Desktop& desktop_;
    host::HostService host_;
    qv::update::Updater updater_;
    std::unique_ptr<Application> application_;
    std::promise<void> ended_;
    std::shared_future<void> ended_future_ = ended_.get_future().share();
    std::thread ui_thread_;
    std::vector<std::thread> calls_;
};

}  // namespace tevrin::test
