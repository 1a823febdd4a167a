/* Sanitizer builds: the options every executable starts with; ASAN_OPTIONS
   and LSAN_OPTIONS still override them.

   intercept_tls_get_addr=0: the run-time's __tls_get_addr hook takes a
   thread's block of dynamic TLS (that of a library opened while the program
   runs, such as the toolkit's GL drivers) whose address lies 16 bytes past a
   page boundary for one laid out by glibc before 2.25, and reads the two
   words before it as the block's bounds. glibc now takes those blocks from
   malloc, so the words are the allocator's chunk header, and the leak check
   at exit scans a range that is not mapped: its tracer dies with SIGSEGV
   ("Tracer caught signal 11") and the process exits 1, at random with the
   heap's layout. Without the hook the check still reaches what such a block
   holds: the block is a heap chunk the thread's DTV points at. */
__attribute__((visibility("default"))) const char* __asan_default_options(void) { return "intercept_tls_get_addr=0"; }
