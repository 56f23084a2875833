#pragma once
// The requests the service simulator received, as tests read them.

#include "json/json_value.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct LoggedRequest {
    std::string endpoint;
    std::string kind;           // "handshake" or "data"; empty when unreadable
    std::string authorization;  // "valid", "invalid" or "missing"
    std::string rejected;       // why the service refused it, if it did
    std::string device_id;
    std::int64_t counter = -1;  // a data request's counter
    int reply_status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::vector<std::pair<std::string, std::string>> items;    // payload items of a data request

    // The value of the first item with `tag`, or null.
    const std::string* item(const std::string& tag) const {
        for (const auto& [name, value] : items) {
            if (name == tag) {
                return &value;
            }
        }
        return nullptr;
    }
};

inline std::vector<LoggedRequest> parse_simulator_log(const std::string& text) {
    using json::JsonMembers;
    using json::JsonValue;
    std::vector<LoggedRequest> requests;
    const JsonValue log = json::read_json_value(text);
    for (const JsonValue& entry : log.as_array()) {
        const JsonMembers& members = entry.as_object();
        auto text_of = [&](const char* key) {
            const JsonValue& value = json::find_member(members, key);
            return value.type() == json::kString ? value.as_string() : std::string();
        };
        LoggedRequest request;
        request.endpoint = text_of("endpoint");
        request.kind = text_of("kind");
        request.authorization = text_of("authorization");
        request.rejected = text_of("rejected");
        request.device_id = text_of("device_id");
        if (const JsonValue& counter = json::find_member(members, "counter"); !counter.is_null()) {
            request.counter = counter.as_int64();
        }
        request.reply_status = json::find_member(members, "reply_status").as_int();
        for (const json::JsonPair& header : json::find_member(members, "headers").as_object()) {
            request.headers.emplace_back(header.key, header.value.as_string());
        }
        if (const JsonValue& items = json::find_member(members, "items"); !items.is_null()) {
            for (const JsonValue& item : items.as_array()) {
                request.items.emplace_back(item.as_array().at(0).as_string(),
                                           item.as_array().at(1).as_string());
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

// What the data requests to `endpoint` carried ("DATA"), oldest first, read
// from the simulator's log text.
inline std::vector<std::string> data_sent_to(const std::string& log, const std::string& endpoint) {
    std::vector<std::string> sent;
    for (const LoggedRequest& request : parse_simulator_log(log)) {
        if (request.endpoint == endpoint && request.item("DATA") != nullptr) {
            sent.push_back(*request.item("DATA"));
        }
    }
    return sent;
}

}  // namespace qv::test
