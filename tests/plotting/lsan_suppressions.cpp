// fontconfig, reached through PLplot's cairo/Pango text, keeps its font cache until the process
// ends; LeakSanitizer would report that cache as a leak of every test that draws text.
// The name is LeakSanitizer's own hook.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n";
}
