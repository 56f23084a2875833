#pragma once
// What every request to the service is: something that writes its members
// into a JSON object.

namespace qv::client_api {

class JsonObjectReader;

class OutSerializable {
public:
    virtual ~OutSerializable() = default;

    // Appends the request's members, in the order the service reads them.
    virtual void write(JsonObjectReader& object) const = 0;
};

}  // namespace qv::client_api
