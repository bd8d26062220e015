#pragma once
// Whether this test program was built with AddressSanitizer (and the
// undefined-behaviour checks that come with it here). g++ says so with a
// macro; clang only through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define KESTO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTO_ADDRESS_SANITIZER 1
#endif
#endif
