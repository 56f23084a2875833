// Measures the data store on an encrypted file: values stored and read per
// second in a small tree (one level of keys under a common parent) and at the
// end of a deep path, and the peak resident memory of the process.
//
//   data_store_bench [values per run, default 500]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/data_store_values.hpp"
#include "database/database_connection.hpp"
#include "database/database_schema.hpp"
#include "database/sqlite3pp.hpp"
#include "support/scratch_directory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::database::DatabaseConnection;

struct Rates {
    double stores_per_second;
    double reads_per_second;
};

double per_second(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

// Stores `count` values at the paths `path_of` gives, then reads each back.
template <class PathOf>
Rates measure(DatabaseConnection& connection, int count, PathOf path_of) {
    const Clock::time_point store_start = Clock::now();
    for (int i = 0; i < count; ++i) {
        qv::database::StoreValue(connection, path_of(i), "value " + std::to_string(i));
    }
    const Clock::time_point read_start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!qv::database::GetValue(connection, path_of(i))) {
            std::fprintf(stderr, "value %d was not read back\n", i);
            std::exit(1);
        }
    }
    const Clock::time_point end = Clock::now();
    return {per_second(count, read_start - store_start), per_second(count, end - read_start)};
}

void print(const char* name, const Rates& rates) {
    std::printf("%-12s %12.0f stores/s %12.0f reads/s\n", name, rates.stores_per_second,
                rates.reads_per_second);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [values per run]\n", argv[0]);
        return 2;
    }
    const qv::test::ScratchDirectory folder;
    sqlite3pp::database database;
    DatabaseConnection connection(&database, folder.path().string());
    qv::database::DatabaseSchema(connection).EnsureSchema();

    // The shape of the settings the program keeps: a handful of keys under one node.
    const int small_keys = 16;
    print("small tree", measure(connection, count, [&](int i) {
              return "setting/small/key" + std::to_string(i % small_keys);
          }));

    // Every value at the end of one 32-level path, so each store and read walks
    // and matches the whole chain of ancestors.
    std::string deep;
    for (int level = 0; level < 32; ++level) {
        deep += "level" + std::to_string(level) + "/";
    }
    print("deep path", measure(connection, count, [&](int i) {
              return deep + "key" + std::to_string(i % small_keys);
          }));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory  %ld KiB\n", usage.ru_maxrss);
    return 0;
}
