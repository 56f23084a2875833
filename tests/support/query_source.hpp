#pragma once
// Makes a source answer the query service for the owner's lifetime, and the
// source that answers from the fixture machine (support/machine_fixture.hpp).

#include "device/wmi/machine_query_source.hpp"
#include "platform/query/query_service.hpp"
#include "support/machine_fixture.hpp"

#include <memory>
#include <utility>

namespace qv::test {

class ScopedQuerySource {
public:
    explicit ScopedQuerySource(std::shared_ptr<const platform::QueryDataSource> source)
        : previous_(platform::set_query_data_source(std::move(source))) {}
    ~ScopedQuerySource() { platform::set_query_data_source(previous_); }
    ScopedQuerySource(const ScopedQuerySource&) = delete;
    ScopedQuerySource& operator=(const ScopedQuerySource&) = delete;

private:
    std::shared_ptr<const platform::QueryDataSource> previous_;
};

inline std::shared_ptr<const platform::QueryDataSource> fixture_query_source() {
    return std::make_shared<device::wmi::MachineQuerySource>(fixture_machine_reader());
}

}  // namespace qv::test
