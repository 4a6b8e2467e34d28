/* PLOSK_STATIC_ASSERT: a compile-time check of a record layout in the
   headers that C code (generated search code, hook libraries) includes as
   well as C++. */
#ifndef PLOSK_STATIC_ASSERT_H
#define PLOSK_STATIC_ASSERT_H

#ifdef __cplusplus
#define PLOSK_STATIC_ASSERT static_assert
#else
#define PLOSK_STATIC_ASSERT _Static_assert
#endif

#endif /* PLOSK_STATIC_ASSERT_H */
