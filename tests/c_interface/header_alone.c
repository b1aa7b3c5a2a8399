#include <zembrol.h>
/* Compiled, never run: the header stands alone in strict C99. */
int zembrol_header_alone_c(void) { return ZEMBROL_VERSION_MAJOR; }
