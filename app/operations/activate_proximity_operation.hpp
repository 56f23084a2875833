#pragma once
// Activate proximity authentication with the Bluetooth device the user chose.

#include "core/proximity_device.hpp"
#include "operations/operation.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <optional>
#include <string>

namespace tevrin {

// Success with the PUC when the service answered with one; an answer without
// a PUC is a failure.
class ActivateProximityOperation : public ServiceOperation<Operation> {
public:
    // `server` is used as given, as GetTaskOperation does.
    ActivateProximityOperation(boost::shared_ptr<Context> context, const qv::web::Uri& server,
                               std::string customer_id, std::string purchase_id,
                               std::string signature, qv::ProximityDevice device);

    const std::string* puc() const { return puc_ ? &*puc_ : nullptr; }

protected:
    int exchange() override;

private:
    std::string customer_id_;
    std::string purchase_id_;
    std::string signature_;
    qv::ProximityDevice device_;
    std::optional<std::string> puc_;
};

}  // namespace tevrin
