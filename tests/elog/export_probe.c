/* A stand-in for the shared libraries that link the log library: it calls
 * the logger the way they do, so the linker pulls in the whole component. */
#include "elog.h"

#if defined(PROBE_HARBOR)
void elog_harbor_probe_entry(void)
{
    elog_user_init();
    elog_i("UKEY", "probe");
    elog_deinit();
}
#else
__attribute__((visibility("default"))) void elog_citadel_probe_entry(void)
{
    elog_init();
    elog_start();
    elog_i("TFLOG", "probe");
    elog_deinit();
}
#endif
