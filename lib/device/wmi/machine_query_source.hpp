#pragma once
// The classes the query service answers on Linux, filled from the machine's own
// files (platform/query/machine_facts.hpp). Class and property names are the
// providers' scrambled texts, so the two cannot drift apart; the plain names
// "Name", "InterfaceType" and "IPEnabled" are those the provider definitions
// use as they are.
//
//   baseboard         Manufacturer, Name, SerialNumber (one instance when the
//                     machine has firmware tables)
//   BIOS              Manufacturer, SMBIOSBIOSVersion, SerialNumber (of the
//                     machine), ReleaseDate (yyyymmdd000000.000000+000), Version
//   computer system   Name (the host name)
//   disk drive        Model, Manufacturer, PNPDeviceID (place in the device tree),
//                     Size (bytes, as text), MediaType, Name and DeviceID
//                     (/dev/<disk>), Caption (vendor and model), InterfaceType
//                     (USB, IDE or SCSI)
//   network adapter   MACAddress, IPEnabled (truth value)
//   processor         NumberOfLogicalProcessors, Name, Manufacturer, NumberOfCores
//   operating system  BuildNumber (the kernel release), Name
// Property names above stand for their scrambled texts.

#include "platform/query/machine_facts.hpp"
#include "platform/query/query_service.hpp"

#include <optional>
#include <string_view>

namespace qv::device::wmi {

class MachineQuerySource : public platform::QueryDataSource {
public:
    explicit MachineQuerySource(
        platform::MachineFactsReader reader = platform::MachineFactsReader());

    std::optional<platform::QueryTable> table(std::string_view class_name) const override;

private:
    platform::MachineFactsReader reader_;
};

// Makes this machine answer the query service, unless a source answers it already.
void use_machine_query_source();

}  // namespace qv::device::wmi
