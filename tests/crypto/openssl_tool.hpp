#pragma once
// Runs the openssl command line tool in a temporary folder of its own, so tests
// can check this library's output against an independent implementation.

#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace qv::crypto::test_support {

struct ToolResult {
    int exit_code;
    std::string output;  // stdout and stderr together
};

class OpensslTool {
public:
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream file(folder_ / name, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            throw std::runtime_error("cannot write " + name);
        }
    }

    std::string read(const std::string& name) const {
        std::ifstream file(folder_ / name, std::ios::binary);
        if (!file) {
            throw std::runtime_error("cannot read " + name);
        }
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // `arguments` follow "openssl"; file names are relative to the folder.
    ToolResult run(const std::string& arguments) const {
        const std::string command = "cd '" + folder_.path().string() + "' && openssl " + arguments;
        const qv::test::PeerResult result = qv::test::run_peer({"/bin/sh", "-c", command});
        return {result.exit_code, result.output};
    }

    // Like run(), but a failing command throws with its output.
    std::string check(const std::string& arguments) const {
        ToolResult result = run(arguments);
        if (result.exit_code != 0) {
            throw std::runtime_error("openssl " + arguments + " failed: " + result.output);
        }
        return result.output;
    }

private:
    qv::test::ScratchDirectory folder_;
};

}  // namespace qv::crypto::test_support
