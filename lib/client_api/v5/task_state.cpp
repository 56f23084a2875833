/*
 * Turns a TaskState into the text the service expects.
 */
#include "client_api/v5/task_state.hpp"

#include "core/log.hpp"
#include "json/errors.hpp"

namespace qv::json {

JsonValue JsonConverter<client_api::v5::TaskState>::to_json(client_api::v5::TaskState state) {
    switch (state) {
        case client_api::v5::TaskState::kConfirmed:
            return JsonValue("CONFIRMED");
        case client_api::v5::TaskState::kCanceled:
            return JsonValue("CANCELED");
    }
    // Reached only for a number outside both enumerators, as the switch has no default: a state
    // cast from 2 throws "Invalid TaskState 2".
    QV_THROW(JsonConversionError, FormatString("Invalid TaskState %1%", static_cast<int>(state)));
}

}  // namespace qv::json
