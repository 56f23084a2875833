#pragma once
// A desktop back end carried inside the program as the bytes of a shared module
// and loaded only when it is wanted. The GTK desktop and the libraries beneath
// it stay out of a process that has no display, and the program stays one
// file, which is what an update replaces.

#include "platform/desktop/desktop.hpp"

#include <memory>
#include <span>
#include <string>

namespace qv::platform {

// The module's function that makes its desktop: nothing when it cannot.
using DesktopFactory = Desktop* (*)(const char* application);

// Loads `module` (a shared object's bytes) from memory and calls its function
// `factory`. Nothing, with the reason in `error`, when the module cannot be
// loaded (a library it needs is not installed) or makes no desktop. A module
// once loaded stays for the life of the process: a later call makes its desktop
// with the same copy.
std::unique_ptr<Desktop> load_desktop_module(std::span<const unsigned char> module,
                                             const char* factory, const std::string& application,
                                             std::string& error);

}  // namespace qv::platform
