/*
 * Reads facts about the machine from kernel and firmware files under a root folder. Every method
 * builds its paths from root_ and reads through read_file and read_fact, which trim the text and
 * turn missing, unreadable or blank files into empty facts. Disks and adapters are listed by
 * entry_names in name order. Processors come from splitting cpuinfo into blocks grouped by
 * physical id, and the system name from os-release parsed as shell-like assignments. Only
 * network_adapters calls the injected `addressed` function, and only when at least one interface
 * is listed.
 */
#include "platform/query/machine_facts.hpp"

#include "platform/text/unicode.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Firmware and kernel files are short; anything longer is not one of them.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

// The result is a view into `text`, so the caller's string must outlive it; "  abc\n" gives "abc",
// and an all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
    // The explicit length is needed: built from the literal alone, the view would stop at the NUL.
    constexpr std::string_view kBlanks(" \t\r\n\0", 5);
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // The length runs from the first to the last kept character: for "  ab " first is 2 and last
    // is 3, giving 2 characters.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Nothing only when the file cannot be opened or a read fails. Reading stops once the text reaches
// kMaxFileBytes, so it can exceed that limit by less than one chunk.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Files under /sys and /proc report no true size: read until the end.
    std::string text;
    char chunk[4096];
    while (in && static_cast<std::streamsize>(text.size()) < kMaxFileBytes) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() counts as failure: the short last read at end of file sets fail and eof, which is
    // normal.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// The trimmed text of a one-value file; nothing when it is missing, unreadable
// or blank.
Fact read_fact(const fs::path& path) {
    const std::optional<std::string> text = read_file(path);
    if (!text) {
        return std::nullopt;
    }
    // Trimming happens first, and emptiness is checked on the sanitized result.
    const std::string value = sanitize_utf8(trim(*text));
    return value.empty() ? Fact() : Fact(value);
}

// The whole trimmed text must be an integer: "12\n" gives 12, while "12x" or "" gives nothing.
std::optional<std::int64_t> to_integer(std::string_view text) {
    text = trim(text);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

// The entries of a folder, sorted by name; none when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The non-throwing increment stops the listing at the first error but keeps the names read so
    // far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // Sorting gives callers their name order whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a path component is `prefix` followed by digits only ("usb2", "ata1").
bool has_numbered_component(const fs::path& path, std::string_view prefix) {
    // "usb2" matches "usb", but "usb" alone (no digits) and "usb2-1" (a '-') do not.
    for (const fs::path& component : path) {
        const std::string name = component.string();
        if (name.size() > prefix.size() && name.starts_with(prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// Where `device` sits below `devices`, the canonical device tree (empty when
// there is none).
std::optional<fs::path> device_path_of(const fs::path& devices, const fs::path& device) {
    std::error_code error;
    // `device` is a symlink into the device tree; resolving it gives the real folder. `devices` is
    // empty when disks() could not resolve the tree.
    const fs::path resolved = fs::canonical(device, error);
    if (error || devices.empty()) {
        return std::nullopt;
    }
    const fs::path relative = resolved.lexically_relative(devices);
    // A path outside the tree starts with "..", and one with no relation at all comes back empty.
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative;
}

// The value of one os-release line: quoted as a shell word or bare.
std::string os_release_value(std::string_view raw) {
    raw = trim(raw);
    // Both ends must carry the same quote; otherwise the text, quotes included, is returned as it
    // stands.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
        const char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Inside double quotes a backslash is dropped and the next character is taken
            // literally: "a\"b" gives a"b. Single quotes keep backslashes, and a trailing
            // backslash stays.
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                ++i;
            }
            value += raw[i];
        }
        return value;
    }
    return std::string(raw);
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // The last line needs no newline: npos ends the loop after it.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        // Blank lines, comments and lines without '=' are skipped.
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        // A key given twice keeps its later value.
        values[std::string(line.substr(0, equals))] = os_release_value(line.substr(equals + 1));
    }
    return values;
}

std::string upper_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        // ASCII letters only; all other bytes pass unchanged.
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return text;
}

}  // namespace

std::set<std::string> interfaces_with_ip_addresses() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    // When the interfaces cannot be listed, the result is empty, so every adapter reads as having
    // no address.
    if (::getifaddrs(&list) != 0) {
        return names;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface is named once however many IPv4 or IPv6 addresses it has; entries of other
        // families or with no address are skipped.
        if (entry->ifa_addr != nullptr &&
            (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
            names.insert(entry->ifa_name);
        }
    }
    ::freeifaddrs(list);
    return names;
}

MachineFactsReader::MachineFactsReader(std::filesystem::path root, AddressedInterfaces addressed)
    : root_(std::move(root)), addressed_(std::move(addressed)) {}

std::optional<BoardFacts> MachineFactsReader::board() const {
    const fs::path folder = root_ / "sys/class/dmi/id";
    std::error_code error;
    // Facts are missing only when the folder is absent. A present folder with unreadable files
    // gives facts whose members are empty.
    if (!fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    return BoardFacts{read_fact(folder / "board_vendor"), read_fact(folder / "board_name"),
                      read_fact(folder / "board_serial")};
}

std::optional<FirmwareFacts> MachineFactsReader::firmware() const {
    const fs::path folder = root_ / "sys/class/dmi/id";
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    return FirmwareFacts{read_fact(folder / "bios_vendor"), read_fact(folder / "bios_version"),
                         read_fact(folder / "bios_date"), read_fact(folder / "bios_release"),
                         read_fact(folder / "product_serial")};
}

std::vector<DiskFacts> MachineFactsReader::disks() const {
    std::vector<DiskFacts> disks;
    const fs::path block = root_ / "sys/block";
    std::error_code tree_error;
    // Resolved once for all disks; if this fails `devices` stays empty and no disk gets a device
    // path or bus flags.
    const fs::path devices = fs::canonical(root_ / "sys/devices", tree_error);
    for (const std::string& name : entry_names(block)) {
        const fs::path folder = block / name;
        const fs::path device = folder / "device";
        std::error_code error;
        // Loop, RAM and mapped devices have no device of their own.
        if (!fs::exists(device, error)) {
            continue;
        }
        // A SCSI peripheral type other than 0 is no disk (5: an optical drive).
        if (const Fact type = read_fact(device / "type"); type && *type != "0") {
            continue;
        }
        DiskFacts disk;
        disk.kernel_name = name;
        disk.vendor = read_fact(device / "vendor");
        disk.model = read_fact(device / "model");
        // on_usb and on_ata stay false when the device path cannot be found.
        if (const auto path = device_path_of(devices, device)) {
            disk.device_path = path->generic_string();
            disk.on_usb = has_numbered_component(*path, "usb");
            disk.on_ata = has_numbered_component(*path, "ata");
        }
        if (const Fact sectors = read_fact(folder / "size")) {
            // The kernel counts 512-byte sectors whatever the disk's own sector size.
            if (const auto count = to_integer(*sectors); count && *count > 0) {
                disk.size_bytes = static_cast<std::uint64_t>(*count) * 512;
            }
        }
        // True only for the exact text "1"; a missing file gives false.
        disk.removable = read_fact(folder / "removable") == "1";
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<NetworkAdapterFacts> MachineFactsReader::network_adapters() const {
    std::vector<NetworkAdapterFacts> adapters;
    const fs::path net = root_ / "sys/class/net";
    const std::vector<std::string> names = entry_names(net);
    if (names.empty()) {
        return adapters;
    }
    // An empty function counts as no adapter having an address.
    const std::set<std::string> addressed = addressed_ ? addressed_() : std::set<std::string>();
    for (const std::string& name : names) {
        // 772 is the loopback device type.
        if (read_fact(net / name / "type") == "772") {
            continue;
        }
        NetworkAdapterFacts adapter;
        adapter.name = name;
        if (const Fact address = read_fact(net / name / "address")) {
            // An address made only of '0' and ':' (such as 00:00:00:00:00:00) gives no MAC;
            // "aa:bb:cc:dd:ee:ff" becomes "AA:BB:CC:DD:EE:FF".
            if (address->find_first_not_of("0:") != std::string::npos) {
                adapter.mac_address = upper_case(*address);
            }
        }
        adapter.has_ip_address = addressed.count(name) != 0;
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::vector<ProcessorFacts> MachineFactsReader::processors() const {
    const std::optional<std::string> text = read_file(root_ / "proc/cpuinfo");
    if (!text) {
        return {};
    }
    // One block of "key : value" lines per logical processor, grouped into
    // packages by "physical id" in the order the packages first appear.
    struct Package {
        std::string id;
        std::map<std::string, std::string> first;
        std::int64_t logical = 0;
    };
    std::vector<Package> packages;
    std::map<std::string, std::string> block;
    const auto finish_block = [&] {
        // Blocks without a "processor" key are dropped. Blocks without a "physical id" all share
        // the empty id, so they form a single package.
        if (block.count("processor") != 0) {
            const auto id = block.find("physical id");
            const std::string package_id = id == block.end() ? std::string() : id->second;
            auto found =
                std::find_if(packages.begin(), packages.end(),
                             [&](const Package& package) { return package.id == package_id; });
            if (found == packages.end()) {
                // A package's first block is kept for its values; later blocks only add to its
                // count.
                packages.push_back({package_id, block, 0});
                found = std::prev(packages.end());
            }
            ++found->logical;
        }
        block.clear();
    };
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = line.find(':');
        // A blank line ends a block; a non-blank line without a colon is ignored.
        if (trim(line).empty()) {
            finish_block();
        } else if (colon != std::string_view::npos) {
            // emplace keeps the first value of a key repeated within one block.
            block.emplace(std::string(trim(line.substr(0, colon))),
                          sanitize_utf8(trim(line.substr(colon + 1))));
        }
    }
    // The last block is closed here, since the file need not end with a blank line.
    finish_block();

    std::vector<ProcessorFacts> processors;
    for (const Package& package : packages) {
        const auto value = [&](const char* key) -> Fact {
            const auto found = package.first.find(key);
            // A key present with an empty value counts as missing.
            return found == package.first.end() || found->second.empty() ? Fact()
                                                                         : Fact(found->second);
        };
        ProcessorFacts processor;
        processor.vendor = value("vendor_id");
        processor.model_name = value("model name");
        if (const Fact cores = value("cpu cores")) {
            processor.cores = to_integer(*cores);
        }
        const Fact siblings = value("siblings");
        // "siblings" wins when present, even if it fails to parse (then nothing). Without it, the
        // block count is used: two blocks with physical id 0 give 2.
        processor.logical_processors = siblings ? to_integer(*siblings) : package.logical;
        processors.push_back(std::move(processor));
    }
    return processors;
}

OperatingSystemFacts MachineFactsReader::operating_system() const {
    OperatingSystemFacts facts;
    std::optional<std::string> text = read_file(root_ / "etc/os-release");
    if (!text) {
        // The second location is tried only when the first cannot be read.
        text = read_file(root_ / "usr/lib/os-release");
    }
    if (text) {
        const std::map<std::string, std::string> values = parse_os_release(*text);
        // PRETTY_NAME is preferred; NAME is used when PRETTY_NAME is missing or blank.
        for (const char* key : {"PRETTY_NAME", "NAME"}) {
            const auto found = values.find(key);
            if (found != values.end() && !trim(found->second).empty()) {
                facts.pretty_name = sanitize_utf8(trim(found->second));
                break;
            }
        }
    }
    // Read whether or not any os-release file was found.
    facts.kernel_release = read_fact(root_ / "proc/sys/kernel/osrelease");
    return facts;
}

Fact MachineFactsReader::host_name() const {
    return read_fact(root_ / "proc/sys/kernel/hostname");
}

}  // namespace qv::platform
