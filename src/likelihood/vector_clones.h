#pragma once
// CBFIT_VECTOR_CLONES marks a function whose loops over curves get an AVX2 version beside the
// baseline one, chosen when the program loads. ThreadSanitizer cannot run the chooser that early
// (it is not set up yet), so its builds keep the baseline version alone. For .cpp files of this
// folder only.
#if defined(__SANITIZE_THREAD__)
#define CBFIT_VECTOR_CLONES
#else
#define CBFIT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
