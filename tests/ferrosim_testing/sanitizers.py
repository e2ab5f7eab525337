"""Whether this process runs under a sanitizer, whose runtime reserves terabytes of shadow
address space itself and whose operator new reports a failed allocation instead of
throwing: tests that cap the address space cannot run then."""

import ctypes

UNDER_SANITIZER = any(hasattr(ctypes.CDLL(None), f"__{tool}_init") for tool in ("asan", "tsan"))

# The ThreadSanitizer build links LLVM's OpenMP runtime (the module ships with GCC's).
UNDER_THREAD_SANITIZER = hasattr(ctypes.CDLL(None), "__tsan_init")
