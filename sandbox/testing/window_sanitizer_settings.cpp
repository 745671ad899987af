// Sanitizer settings for programs that open windows through Qt's X11 platform: the window
// tests and the apps they start. The suppressions (cmake/sanitizers/gui.*.supp) name what
// the libraries that platform loads do that the sanitizers would report, and nothing of
// ours. The sanitizer runtimes call these functions at start-up; other builds never do.

// NOLINTBEGIN(bugprone-reserved-identifier): the names are the runtimes' hooks.
extern "C" {
const char* __asan_default_options() {
  return "suppressions=" KAVREL_SANITIZER_SUPPRESSIONS "/gui.asan.supp";
}
const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" KAVREL_SANITIZER_SUPPRESSIONS "/gui.lsan.supp";
}
}
// NOLINTEND(bugprone-reserved-identifier)
