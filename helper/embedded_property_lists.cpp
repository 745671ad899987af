// Puts Info.plist and launchd.plist, unchanged, into their sections of the executable.
// KAVREL_INFO_PLIST and KAVREL_LAUNCHD_PLIST are the files' paths, set by the build.

#include "helper/embedded_property_lists.h"

#define KAVREL_EMBED(section, file) \
  ".pushsection " section           \
  ",\"a\",@progbits\n"              \
  ".incbin \"" file                 \
  "\"\n"                            \
  ".popsection\n"

asm(KAVREL_EMBED(KAVREL_INFO_PLIST_SECTION, KAVREL_INFO_PLIST)
        KAVREL_EMBED(KAVREL_LAUNCHD_PLIST_SECTION, KAVREL_LAUNCHD_PLIST));
