/*
 * Keeps providers in a map keyed by name. A fingerprint is built by running each requested
 * provider with its own builder and scratch vector, then moving the items that are not empty into
 * one root item. A name requested twice runs its provider twice and adds its items twice.
 */
#include "device/property_collector.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "device/property_builder_api5.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace qv::device::v5 {

void PropertyCollector::add_provider(const boost::shared_ptr<PropertyProvider>& provider) {
    // emplace leaves an existing entry untouched, which is why the first registration under a name
    // wins.
    providers_.emplace(provider->name(), provider);
}

boost::shared_ptr<PropertyProvider> PropertyCollector::find_provider(
    const std::string& name) const {
    const auto found = providers_.find(name);
    return found == providers_.end() ? boost::shared_ptr<PropertyProvider>() : found->second;
}

PropertyItem PropertyCollector::collect(const std::string& server_uri,
                                        const PropertyRequest& request) const {
    PropertyItem root("windows");
    for (const std::string& name : request.provider_names) {
        const boost::shared_ptr<PropertyProvider> provider = find_provider(name);
        if (!provider) {
            // An unknown name is skipped without being logged.
            continue;
        }
        try {
            // The items reach the root only once the provider has finished, so
            // one that fails half-way leaves nothing behind.
            std::vector<PropertyItem> items;
            PropertyBuilderApi5 builder(server_uri, name, items);
            provider->get_properties(builder, request);
            // Empty items come from begin_item calls that were followed by no property, such as
            // query instances with no readable value.
            std::erase_if(items, [](const PropertyItem& item) { return item.empty(); });
            root.children.insert(root.children.end(), std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
        } catch (...) {
            LogFormat(kLogInfo, "Property provider exception: %1%", describe_current_exception());
        }
    }
    return root;
}

}  // namespace qv::device::v5
