/*
 * Answers query-service class lookups by building a table for each request from the machine facts
 * reader. The class name is matched against the scrambled class texts. A TableBuilder then
 * declares the columns as pairs of a name and a fill function, and turns each fact record into one
 * row in column order. Missing facts become empty values, a single optional record gives a table
 * of zero or one rows, and an unknown class gives no table at all. Nothing is kept between calls;
 * each lookup calls the reader again.
 */
#include "device/wmi/machine_query_source.hpp"

#include "core/scrambled_strings.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::device::wmi {
namespace {

using platform::Fact;
using platform::QueryTable;
using platform::QueryValue;
using S = ScrambledString;

// An absent fact gives a default-constructed QueryValue rather than empty text.
QueryValue value_of(const Fact& fact) {
    return fact ? QueryValue(*fact) : QueryValue();
}

QueryValue value_of(const std::optional<std::int64_t>& number) {
    return number ? QueryValue(*number) : QueryValue();
}

// A table whose columns are filled from one kind of fact.
template <class Facts>
class TableBuilder {
public:
    using Column = std::function<QueryValue(const Facts&)>;

    // Names and fill functions are pushed together, so column i of every row comes from
    // columns_[i].
    TableBuilder& column(std::string name, Column fill) {
        table_.properties.push_back(std::move(name));
        columns_.push_back(std::move(fill));
        return *this;
    }

    QueryTable rows(const std::vector<Facts>& instances) {
        for (const Facts& facts : instances) {
            std::vector<QueryValue> row;
            row.reserve(columns_.size());
            for (const Column& fill : columns_) {
                row.push_back(fill(facts));
            }
            table_.rows.push_back(std::move(row));
        }
        // The table is moved out here, so the builder must not be used after rows.
        return std::move(table_);
    }

private:
    QueryTable table_;
    std::vector<Column> columns_;
};

template <class Facts>
std::vector<Facts> as_list(const std::optional<Facts>& facts) {
    // A missing record gives a table that has its columns but no rows.
    return facts ? std::vector<Facts>{*facts} : std::vector<Facts>{};
}

// The firmware writes MM/DD/YYYY; the class's date property reads
// yyyymmddHHMMSS.mmmmmmsUUU. Any other text is no date.
QueryValue firmware_date(const Fact& date) {
    // The shape is checked first: exactly ten characters, with slashes at positions 2 and 5.
    if (!date || date->size() != 10 || (*date)[2] != '/' || (*date)[5] != '/') {
        return {};
    }
    const std::string& d = *date;
    // The digits are reordered as year (characters 6 to 9), month (0 and 1), then day (3 and 4),
    // giving eight digits.
    const std::string digits = d.substr(6, 4) + d.substr(0, 2) + d.substr(3, 2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    // The time and offset parts are fixed at zero, which pads the eight date digits out to the
    // class's format.
    return digits + "000000.000000+000";
}

QueryValue disk_caption(const platform::DiskFacts& disk) {
    // Vendor and model are joined by a space when both exist; otherwise whichever one exists is
    // used, or the value is empty.
    if (disk.vendor && disk.model) {
        return *disk.vendor + " " + *disk.model;
    }
    return disk.model ? value_of(disk.model) : value_of(disk.vendor);
}

const char* disk_interface(const platform::DiskFacts& disk) {
    // USB takes precedence over ATA, and any other disk is reported as SCSI.
    if (disk.on_usb) {
        return "USB";
    }
    return disk.on_ata ? "IDE" : "SCSI";
}

}  // namespace

MachineQuerySource::MachineQuerySource(platform::MachineFactsReader reader)
    : reader_(std::move(reader)) {}

std::optional<QueryTable> MachineQuerySource::table(std::string_view class_name) const {
    const auto is = [&](S entry) {
        return platform::equals_ignoring_ascii_case(class_name, scrambled_string(entry));
    };
    const auto text = [](S entry) { return scrambled_string(entry); };

    // The classes are checked in turn and the first match returns; each branch's column list fixes
    // the property names that class answers to.
    if (is(S::wmi_class_x1)) {
        using F = platform::BoardFacts;
        return TableBuilder<F>()
            .column(text(S::wmi_property_w1), [](const F& f) { return value_of(f.vendor); })
            .column("Name", [](const F& f) { return value_of(f.name); })
            .column(text(S::wmi_property_w2), [](const F& f) { return value_of(f.serial); })
            .rows(as_list(reader_.board()));
    }
    if (is(S::wmi_class_x2)) {
        using F = platform::FirmwareFacts;
        return TableBuilder<F>()
            .column(text(S::wmi_property_w1), [](const F& f) { return value_of(f.vendor); })
            .column(text(S::wmi_property_w4), [](const F& f) { return value_of(f.version); })
            .column(text(S::wmi_property_w2), [](const F& f) { return value_of(f.product_serial); })
            .column(text(S::wmi_property_w5), [](const F& f) { return firmware_date(f.date); })
            .column(text(S::wmi_property_w6), [](const F& f) { return value_of(f.release); })
            .rows(as_list(reader_.firmware()));
    }
    if (is(S::wmi_class_x3)) {
        using F = Fact;
        return TableBuilder<F>()
            .column("Name", [](const F& host) { return value_of(host); })
            .rows({reader_.host_name()});
    }
    if (is(S::wmi_class_x4)) {
        using F = platform::DiskFacts;
        // Name and the device-ID column share this function, and both give /dev/ followed by the
        // kernel name.
        const auto node = [](const F& f) { return QueryValue("/dev/" + f.kernel_name); };
        return TableBuilder<F>()
            .column(text(S::wmi_property_w7), [](const F& f) { return value_of(f.model); })
            .column(text(S::wmi_property_w1), [](const F& f) { return value_of(f.vendor); })
            .column(text(S::wmi_property_w8), [](const F& f) { return value_of(f.device_path); })
            .column(text(S::wmi_property_w9),
                    [](const F& f) {
                        // The size goes out as decimal text, not as a number.
                        return f.size_bytes ? QueryValue(std::to_string(*f.size_bytes))
                                            : QueryValue();
                    })
            .column(text(S::wmi_property_w10),
                    [](const F& f) {
                        // This column depends only on the removable flag, so it always has a
                        // value.
                        return QueryValue(
                            std::string(f.removable ? "Removable Media" : "Fixed hard disk media"));
                    })
            .column("Name", node)
            .column(text(S::wmi_property_w11), [](const F& f) { return disk_caption(f); })
            .column(text(S::wmi_property_w12), node)
            .column("InterfaceType",
                    [](const F& f) { return QueryValue(std::string(disk_interface(f))); })
            .rows(reader_.disks());
    }
    if (is(S::wmi_class_x5)) {
        using F = platform::NetworkAdapterFacts;
        return TableBuilder<F>()
            .column(text(S::wmi_property_w3), [](const F& f) { return value_of(f.mac_address); })
            .column("IPEnabled", [](const F& f) { return QueryValue(f.has_ip_address); })
            .rows(reader_.network_adapters());
    }
    if (is(S::wmi_class_x6)) {
        using F = platform::ProcessorFacts;
        return TableBuilder<F>()
            .column(text(S::wmi_property_w13),
                    [](const F& f) { return value_of(f.logical_processors); })
            .column("Name", [](const F& f) { return value_of(f.model_name); })
            .column(text(S::wmi_property_w1), [](const F& f) { return value_of(f.vendor); })
            .column(text(S::wmi_property_w14), [](const F& f) { return value_of(f.cores); })
            .rows(reader_.processors());
    }
    if (is(S::wmi_class_x7)) {
        using F = platform::OperatingSystemFacts;
        return TableBuilder<F>()
            .column(text(S::wmi_property_w15),
                    [](const F& f) { return value_of(f.kernel_release); })
            .column("Name", [](const F& f) { return value_of(f.pretty_name); })
            .rows({reader_.operating_system()});
    }
    // Any other class gets no table at all, as opposed to an empty one.
    return std::nullopt;
}

void use_machine_query_source() {
    // A new source with a default reader is built on every call and takes effect only when no
    // source is set yet.
    platform::set_query_data_source_if_none(std::make_shared<MachineQuerySource>());
}

}  // namespace qv::device::wmi
