// Loaded (LD_PRELOAD) only into the sanitized host that the end-to-end scenarios start. A library
// that a plugin loader closes before the process exits (a Qt platform plugin, a graphics driver)
// leaves the leak check with addresses in no known module: its report names no library, so the
// suppressions of the libraries' own exit-time leaks cannot match it, and one such leak fails a
// scenario at random. Kept loaded, every frame is named.
#include <dlfcn.h>

extern "C" int dlclose(void*) {
    return 0;
}
