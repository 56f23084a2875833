// Measures how long the machine's part of the device fingerprint takes to
// collect (every class provider and the Bluetooth provider, the way the first
// exchange with a server runs them): on the fixture machine of the tests and
// on this machine, with the median and the 99th percentile of the runs.
//
//   fingerprint_bench [runs, default 300]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/scrambled_strings.hpp"
#include "device/windows_providers.hpp"
#include "device/wmi/machine_query_source.hpp"
#include "json/json_value.hpp"
#include "support/query_source.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::ScrambledString;

// No radio, no devices: the fixture's Bluetooth part costs nothing, as on a
// machine without Bluetooth.
class NoRadio : public qv::platform::BluetoothRadio {
public:
    std::vector<qv::platform::PairedBluetoothDevice> paired_devices() override { return {}; }
    qv::platform::ServiceLookup lookup_service(const qv::platform::PairedBluetoothDevice&,
                                               std::string_view,
                                               std::chrono::milliseconds) override {
        return {};
    }
};

qv::device::v5::PropertyRequest every_machine_provider() {
    qv::device::v5::PropertyRequest request;
    for (const ScrambledString name :
         {ScrambledString::wmi_name_n1, ScrambledString::wmi_name_n2, ScrambledString::wmi_name_n3,
          ScrambledString::wmi_name_n4, ScrambledString::wmi_name_n5, ScrambledString::wmi_name_n6,
          ScrambledString::wmi_name_n7, ScrambledString::wmi_name_n8, ScrambledString::wmi_name_n9,
          ScrambledString::bluetooth_provider}) {
        request.provider_names.push_back(qv::scrambled_string(name));
    }
    return request;
}

// Collects and writes the fingerprint `runs` times; prints the figures.
void measure(const char* label, const qv::device::v5::PropertyCollector& collector, int runs) {
    const qv::device::v5::PropertyRequest request = every_machine_provider();
    std::vector<double> milliseconds;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        const std::string text = qv::json::write_json_value(qv::device::v5::to_json(
            collector.collect("https://service.example.test/clientapi/5", request)));
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = text.size();
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double share) {
        return milliseconds[std::min(
            milliseconds.size() - 1,
            static_cast<std::size_t>(share * static_cast<double>(milliseconds.size())))];
    };
    std::printf(
        "%-14s runs %4d  median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu bytes of JSON)\n", label,
        runs, at(0.5), at(0.99), milliseconds.back(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: fingerprint_bench [runs]\n");
        return 2;
    }
    std::printf("Fingerprint collection (every machine provider, written as JSON), goal < 20 ms\n");
    {
        const qv::test::ScopedQuerySource source(qv::test::fixture_query_source());
        qv::device::v5::PropertyCollector collector;
        qv::device::v5::add_windows_providers(collector, std::make_shared<NoRadio>());
        measure("fixture", collector, runs);
    }
    {
        const qv::test::ScopedQuerySource source(
            std::make_shared<qv::device::wmi::MachineQuerySource>());
        qv::device::v5::PropertyCollector collector;
        qv::device::v5::add_windows_providers(collector);
        measure("this machine", collector, runs);
    }
    return 0;
}
