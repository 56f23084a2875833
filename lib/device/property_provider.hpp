#pragma once
// What a source of fingerprint properties implements, and the builder it
// writes its items into.

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace qv::device::v5 {

// Receives one provider's items while the fingerprint for `server_uri` (the
// text of the service URI) is collected.
class PropertyBuilder {
public:
    explicit PropertyBuilder(std::string server_uri) : server_uri_(std::move(server_uri)) {}
    virtual ~PropertyBuilder() = default;

    const std::string& server_uri() const { return server_uri_; }

    // Opens a new top-level item; the following properties go into it.
    virtual void begin_item() = 0;
    virtual void add_property(const std::string& key, const std::string& value) = 0;
    // Sub-items are optional for a builder: by default they are dropped.
    virtual void begin_sub_item(const std::string& name);
    virtual void add_sub_property(const std::string& key, const std::string& value);

private:
    std::string server_uri_;
};

// What the service's challenge asks for: the providers to run, in order, and its
// four parameter lists, which are handed to every provider untouched.
struct PropertyRequest {
    std::vector<std::string> provider_names;
    std::array<std::vector<std::string>, 4> parameters;
};

// Owned through boost::shared_ptr by the collector it is registered with.
class PropertyProvider {
public:
    virtual ~PropertyProvider() = default;

    // The name the collector registers it under and a challenge asks for.
    virtual std::string name() const = 0;

    // Runs the provider for one request. No provider depends on the request's
    // parameters, so they are not passed on.
    void get_properties(PropertyBuilder& builder, const PropertyRequest& request);

protected:
    virtual void collect_properties(PropertyBuilder& builder) = 0;
};

}  // namespace qv::device::v5
