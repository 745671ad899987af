// A library that tests inject into a signed peer with LD_PRELOAD.

extern "C" int kavrelTestPreloadMarker() {
  return 42;
}
