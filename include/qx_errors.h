/* The QX error codes of libqx (facility 1 of a QX status word: QXerrno =
 * 0x10000 + code), one list of code, name and text, from which libqx's
 * names (qx.h) and text table (QXerrors) and the spectrum access package's
 * texts are made.  C-compatible: qx.h is a C header. */
#ifndef PLOSK_QX_ERRORS_H
#define PLOSK_QX_ERRORS_H

/* X(code, name, text), codes from 0 without gaps. */
#define QX_ERROR_LIST(X) \
  X(0, QX_E_UNSPECIFIED, "QX unspecified error") \
  X(1, QX_E_NOT_IMPLEMENTED, "QX not yet implemented") \
  X(2, QX_E_NO_RESOURCE_CLAIMED, "QX no suitable resource claimed ") \
  X(3, QX_E_NAME_TOO_LONG, "QX name or pattern too long") \
  X(4, QX_E_REGISTER_UNKNOWN, "QX register not known") \
  X(5, QX_E_EXPERIMENT_CONNECTED, "QX experiment already connected") \
  X(6, QX_E_CANT_OPEN_EXPERIMENT, "QX cant open experiment file") \
  X(7, QX_E_CANT_MAP_EXPERIMENT, "QX cant memorymap experiment file") \
  X(8, QX_E_NO_EXPERIMENT, "QX no experiment connected") \
  X(9, QX_E_APPARATUS_ATTACHED, "QX apparatus already attached") \
  X(10, QX_E_CANT_OPEN_APPARATUS, "QX cant open apparatus file") \
  X(11, QX_E_APPARATUS_PARSE, "QX error parsing apparatus file") \
  X(12, QX_E_RESOURCES_CLAIMED, "QX some resources still claimed") \
  X(13, QX_E_CANT_CLAIM, "QX cant claim all resources") \
  X(14, QX_E_CANT_FREE, "QX cant free all resources") \
  X(15, QX_E_PUNCTUATION_EXPECTED, "QX apparatus file punctuation expected") \
  X(16, QX_E_NUMBER_EXPECTED, "QX apparatus file number expected") \
  X(17, QX_E_STRING_EXPECTED, "QX apparatus file string expected") \
  X(18, QX_E_KEYWORD_EXPECTED, "QX apparatus file keyword expected") \
  X(19, QX_E_INVALID_CHARACTER, "QX apparatus file invalid character") \
  X(20, QX_E_PREMATURE_EOF, "QX apparatus file premature EOF") \
  X(21, QX_E_CANT_CREATE_CLIENT, "QX cant create RPC client") \
  X(22, QX_E_TOO_MANY_RESOURCES, "QX too many resources") \
  X(23, QX_E_CAPFILE_EXISTS, "QX capability file already exists") \
  X(24, QX_E_CANT_OPEN_CAPFILE, "QX cant open capability file") \
  X(25, QX_E_CANT_INIT_CAPFILE, "QX cant initialise capability file") \
  X(26, QX_E_CANT_ACCESS_EXPERIMENT, "QX cant access experiment directory") \
  X(27, QX_E_CANT_DELETE_CAPFILE, "QX cant cant delete capability file") \
  X(28, QX_E_NO_PING_REPLY, "QX no reply from ping attempt")

#ifdef __cplusplus
#include <cstdint>

/* Turns each list entry into +1, so the count below expands to 0 +1 +1 ... and follows the list by
   itself: codes 0 to 28 give 29. */
#define QX_ERROR_ONE(code, name, text) +1
/* Number of entries, and so one more than the highest valid code. A code must be below this, and
   not negative, before it indexes the texts. */
inline constexpr int32_t kQXerrorCount = 0 QX_ERROR_LIST(QX_ERROR_ONE);
#undef QX_ERROR_ONE

/* The comma after the last text is legal in an initialiser list, so the final entry needs no
   special case. */
#define QX_ERROR_TEXT(code, name, text) text,
/* Indexed by the bare code, without the facility part: status word 0x10003 is code 3, whose text
   is "QX name or pattern too long". */
inline constexpr const char* kQXerrorTexts[kQXerrorCount] = {QX_ERROR_LIST(QX_ERROR_TEXT)};
#undef QX_ERROR_TEXT

/* Keeps only the code column, so that the check below can compare it with each entry's position. */
#define QX_ERROR_CODE(code, name, text) code,
/* The lambda runs during compilation, so a misnumbered list stops the build and costs nothing at
   run time. */
static_assert([] {
  const int codes[] = {QX_ERROR_LIST(QX_ERROR_CODE)};
  /* Position must equal code. With entry 5 left out, codes[5] would be 6 and the check fails; a
     repeated code or two exchanged entries fail in the same way. */
  for (int i = 0; i < kQXerrorCount; ++i)
    if (codes[i] != i) return false;
  return true;
}(), "QX error codes run from 0 without gaps: the texts are indexed by code");
#undef QX_ERROR_CODE
#endif

#endif
