// About 30 MB of read-only data, linked into the large benchmark client so that it is a
// real executable of that size, loaded and hashed like any other.

#define KAVREL_STRINGIFY(x) #x
#define KAVREL_INCBIN(path)                               \
  asm(".section .rodata.kavrel_payload,\"a\",@progbits\n" \
      ".global kavrelBenchPayload\n"                      \
      "kavrelBenchPayload:\n"                             \
      ".incbin \"" path                                   \
      "\"\n"                                              \
      ".previous\n")

KAVREL_INCBIN(KAVREL_LARGE_CLIENT_PAYLOAD);
