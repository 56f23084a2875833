#pragma once
// Fixed texts of this build that are not the edition's settings.

namespace tevrin {

// The program's version, given when the build is configured (TEVRIN_VERSION).
inline constexpr const char* kVersion = TEVRIN_VERSION;

// The maker, which the tray's tooltip and the balloons name before the product.
inline constexpr const char* kMakerName = "Quorvane";

}  // namespace tevrin
