/*
 * Adds one fingerprint item named "labels" that holds the context's application label, read fresh
 * at each collection.
 */
#include "operations/labels_provider.hpp"

#include "operations/context.hpp"

namespace tevrin {

std::string LabelsProvider::name() const {
    return "labels";
}

void LabelsProvider::collect_properties(qv::device::v5::PropertyBuilder& builder) {
    builder.begin_item();
    builder.add_property("applicationlabel", context_->application_label());
}

}  // namespace tevrin
