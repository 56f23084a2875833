#pragma once
// The agent's data folders and its registry file placed inside a given folder,
// and no proxy from the machine's settings, for the owner's lifetime: so that a
// test of the agent or of a part of it neither reads nor changes anything of
// the person's own agent, nor depends on the network set-up of the machine.

#include "support/scoped_environment.hpp"

#include <filesystem>
#include <optional>

namespace qv::test {

class AgentDataEnvironment {
public:
    explicit AgentDataEnvironment(const std::filesystem::path& folder)
        : local_("TEVRIN_LOCAL_APP_DATA", (folder / "local").string()),
          common_("TEVRIN_COMMON_APP_DATA", (folder / "common").string()),
          registry_("TEVRIN_REGISTRY_FILE", (folder / "no-registry").string()),
          http_proxy_("http_proxy", std::nullopt),
          https_proxy_("https_proxy", std::nullopt) {}

private:
    ScopedEnvironment local_;
    ScopedEnvironment common_;
    ScopedEnvironment registry_;
    ScopedEnvironment http_proxy_;
    ScopedEnvironment https_proxy_;
};

}  // namespace qv::test
