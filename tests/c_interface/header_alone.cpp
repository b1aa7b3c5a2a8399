#include <zembrol.h>
// Compiled, never run: the header stands alone in C++.
int zembrol_header_alone_cpp() { return ZEMBROL_VERSION_MAJOR; }
