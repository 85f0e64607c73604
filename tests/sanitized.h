#pragma once
// Whether this build runs under AddressSanitizer, which keeps freed memory in quarantine and
// costs time: memory and time limits of a test mean nothing then.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
