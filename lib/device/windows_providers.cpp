/*
 * Registers the fixed set of machine-description providers with a collector. Nine query-class
 * providers are built by one generic helper from scrambled names, class names, optional conditions
 * and property-to-key mappings, and one Bluetooth provider follows them. The query source is
 * installed first, so that the class providers have something to answer their queries on this
 * machine. Registration order matters only when names clash, because the collector then keeps the
 * first provider.
 */
#include "device/windows_providers.hpp"

#include "core/scrambled_strings.hpp"
#include "device/bluetooth/bluetooth_provider.hpp"
#include "device/wmi/machine_query_source.hpp"
#include "device/wmi/wmi_provider.hpp"

#include <boost/make_shared.hpp>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::device::v5 {
namespace {

using S = ScrambledString;

std::string text(S entry) {
    return scrambled_string(entry);
}

// The class properties of a definition and the output keys they map to.
struct Mapping {
    S property;
    S output;
};

// Builds one class provider. The baseboard type has no constructor that takes a condition, so if
// constexpr picks the two-argument form for it and discards `condition`.
template <class Provider>
boost::shared_ptr<Provider> make(S name, S wmi_class, std::string condition,
                                 std::initializer_list<Mapping> mappings, bool with_name) {
    boost::shared_ptr<Provider> provider;
    if constexpr (std::is_same_v<Provider, Win32BaseboardProvider>) {
        provider = boost::make_shared<Provider>(text(name), text(wmi_class));
    } else {
        provider = boost::make_shared<Provider>(text(name), text(wmi_class), std::move(condition));
    }
    for (const Mapping& mapping : mappings) {
        // The argument order flips here: Mapping lists the class property first, while add_mapping
        // takes the output key first.
        provider->add_mapping(text(mapping.output), text(mapping.property));
    }
    if (with_name) {
        // This adds the plain Name property under the key name; since add_mapping keeps the first
        // key for a property, a listed mapping of Name would take precedence.
        provider->add_mapping("name", "Name");
    }
    return provider;
}

}  // namespace

void add_windows_providers(PropertyCollector& collector) {
    add_windows_providers(collector, platform::system_bluetooth_radio());
}

void add_windows_providers(PropertyCollector& collector,
                           std::shared_ptr<platform::BluetoothRadio> radio) {
    // This must run before any provider queries. It leaves a source installed earlier in place, so
    // a caller can substitute its own source before this call.
    wmi::use_machine_query_source();

    // Unlike the plain providers below, the baseboard provider answers with a placeholder item
    // when its class yields nothing.
    collector.add_provider(make<Win32BaseboardProvider>(
        S::wmi_name_n1, S::wmi_class_x1, {},
        {{S::wmi_property_w1, S::wmi_output_o1}, {S::wmi_property_w2, S::wmi_output_o2}}, true));
    collector.add_provider(make<WmiProvider>(S::wmi_name_n2, S::wmi_class_x2, {},
                                             {{S::wmi_property_w1, S::wmi_output_o1},
                                              {S::wmi_property_w4, S::wmi_output_o4},
                                              {S::wmi_property_w2, S::wmi_output_o2},
                                              {S::wmi_property_w5, S::wmi_output_o5},
                                              {S::wmi_property_w6, S::wmi_output_o6}},
                                             false));
    collector.add_provider(make<WmiProvider>(S::wmi_name_n3, S::wmi_class_x3, {}, {}, true));
    // This provider and the next query the same class and are split by the interface condition:
    // non-USB instances report five properties plus Name, while USB instances report only two.
    collector.add_provider(make<WmiProvider>(S::wmi_name_n4, S::wmi_class_x4,
                                             "NOT InterfaceType = 'USB'",
                                             {{S::wmi_property_w7, S::wmi_output_o7},
                                              {S::wmi_property_w1, S::wmi_output_o1},
                                              {S::wmi_property_w8, S::wmi_output_o8},
                                              {S::wmi_property_w9, S::wmi_output_o9},
                                              {S::wmi_property_w10, S::wmi_output_o10}},
                                             true));
    collector.add_provider(make<WmiProvider>(
        S::wmi_name_n5, S::wmi_class_x4, "InterfaceType = 'USB'",
        {{S::wmi_property_w11, S::wmi_output_o11}, {S::wmi_property_w12, S::wmi_output_o12}},
        false));
    // This provider and the next share a class and a mapping and differ only in condition, so one
    // adapter can be reported by both.
    collector.add_provider(make<WmiProvider>(S::wmi_name_n6, S::wmi_class_x5,
                                             "MACAddress IS NOT NULL",
                                             {{S::wmi_property_w3, S::wmi_output_o3}}, false));
    collector.add_provider(make<WmiProvider>(S::wmi_name_n7, S::wmi_class_x5, "IPEnabled = 'True'",
                                             {{S::wmi_property_w3, S::wmi_output_o3}}, false));
    collector.add_provider(make<WmiProvider>(S::wmi_name_n8, S::wmi_class_x6, {},
                                             {{S::wmi_property_w13, S::wmi_output_o13},
                                              {S::wmi_property_w1, S::wmi_output_o1},
                                              {S::wmi_property_w14, S::wmi_output_o14}},
                                             true));
    collector.add_provider(make<WmiProvider>(S::wmi_name_n9, S::wmi_class_x7, {},
                                             {{S::wmi_property_w15, S::wmi_output_o15}}, true));

    // The Bluetooth provider is registered last, after all class providers, on the radio the
    // caller passed in.
    collector.add_provider(boost::make_shared<bluetoothdevice_provider>(text(S::bluetooth_provider),
                                                                        std::move(radio)));
}

}  // namespace qv::device::v5
