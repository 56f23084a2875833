#include "main/gtk_desktop.hpp"

#include "platform/desktop/desktop_module.hpp"

#include <span>

// The module's bytes, placed in the program's read-only data when it is built.
asm(".section .rodata\n"
    ".balign 64\n"
    ".globl tevrin_gtk_module_begin\n"
    "tevrin_gtk_module_begin:\n"
    ".incbin \"" TEVRIN_GTK_MODULE
    "\"\n"
    ".globl tevrin_gtk_module_end\n"
    "tevrin_gtk_module_end:\n"
    ".previous\n");

extern "C" const unsigned char tevrin_gtk_module_begin[];
extern "C" const unsigned char tevrin_gtk_module_end[];

// Under LeakSanitizer (the test builds): fontconfig, under GTK, keeps caches it
// never frees; SQLCipher 3.4.1 does not free the statement text it builds when
// the migration of a database fails, which then ends the start. Nothing of ours
// is hidden by this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libsqlcipher.so\n";
}

// What the program prints stays its own: no list of the suppressions used.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace tevrin {

std::unique_ptr<qv::platform::Desktop> load_gtk_desktop(const std::string& application,
                                                        std::string& error) {
    const std::span<const unsigned char> module(
        tevrin_gtk_module_begin,
        static_cast<std::size_t>(tevrin_gtk_module_end - tevrin_gtk_module_begin));
    return qv::platform::load_desktop_module(module, "tevrin_make_gtk_desktop", application, error);
}

}  // namespace tevrin
