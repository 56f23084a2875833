#pragma once
// Identifiers fixed for the product across editions and versions.

namespace tevrin {

// Names the installation-id file (as the namespace of a name-based UUID) and
// the single-instance lock. Changing it gives every installation a new id.
inline constexpr const char* kProductGuid = "4fee7e12-12e2-405e-a0d0-4f1cc70052f1";

}  // namespace tevrin
