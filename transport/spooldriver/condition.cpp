/*
 * Turns a 32-bit condition value into readable text. condition_text tests the success bit first,
 * then the system-error form, whose text comes from strerror, and last looks up facility and
 * message number in constant tables built at compile time. A text's position in its table is its
 * message number, so the order of the entries must match the condition values in the header.
 */
#include "condition.h"

#include <cstring>
#include <string>

namespace plosk::spool {

namespace {

// One facility: its message texts by message number.
struct fac_c {
  int count;
  const char* const* texts;
};

constexpr const char* kFac3[] = {"  Medium Error ", "  Medium Error Write ", "  Medium Error Read ",
                                 "  Medium Error Physical End of Tape "};
constexpr const char* kFac5[] = {" Ill Error",          " Illegal Length",         " Illegal CDB",
                                 " Illegal OC",         " Illegal Unsupported Unit", " Illegal Parameter List"};
constexpr const char* kFac6[] = {" Unit Attention",   " Unit Attention Tape Changed", " Unit Attention SCSI Reset",
                                 " Unit Attention Mode Select", " End Of Data", " DP Write"};
// The blank texts hold places, so that the later ones keep their index: kOffline is 0x0F0700B2,
// its message is 0xB, and entry 11 is " Hardware Offline".
constexpr const char* kFac7[] = {" Hardware Error Open",
                                 " Hardware Error Track",
                                 " Hardware Error Dpath",
                                 " Hardware Not Ready",
                                 "   ",
                                 "   ",
                                 "   ",
                                 " Hardware No Status",
                                 "   ",
                                 "   ",
                                 " Hardware Location Full",
                                 " Hardware Offline",
                                 " Hardware Error Manual",
                                 "   ",
                                 "   ",
                                 "   ",
                                 "   ",
                                 " Hardware No Such Location",
                                 " Hardware Error Doing Init",
                                 " Hardware Power Off",
                                 " Hardware Door Opened",
                                 " Hardware Move Error",
                                 " Hardware Error"};
constexpr const char* kFac8[] = {" Command Aborted", " Command Abort Reselect", " Command Abort Read",
                                 " Command Abort Write"};
constexpr const char* kFac9[] = {" Generic Failure on Tape", " Invalid Block Length", " Invalid Tape Name",
                                 " Tape End of File",        " Tape Not Ansi Label",  " File Name Already in Use"};
constexpr const char* kFac10[] = {"bad error type"};

// The count is taken from the array itself, so a text added at the end of a table is in range at
// once.
template <size_t N>
constexpr fac_c table(const char* const (&t)[N]) {
  return {static_cast<int>(N), t};
}

// The 11 facility tables; table 10 also serves every facility above 10.
constexpr fac_c messages[11] = {
    {0, nullptr},  {0, nullptr},  {0, nullptr}, table(kFac3), {0, nullptr}, table(kFac5),
    table(kFac6),  table(kFac7),  table(kFac8), table(kFac9), table(kFac10),
};
static_assert(sizeof(kFac7) / sizeof(kFac7[0]) == 23);

}  // namespace

const char* condition_text(condition c) {
  if (c & 1u) return "Operation Successfully Completed";
  // The 12-bit mask takes in the 0x0F of the common form: 0x0F010062 gives 0xF01 here and is not
  // mistaken for a system error.
  if (((c >> 16) & 0xFFFu) == 1u) {
    thread_local std::string text;
    // system_error(2) is 0x00010012; shifted right by 3 it is 0x2002, and the 13-bit mask drops
    // the facility bit and leaves 2. The next system error on the same thread overwrites this
    // text.
    text = std::strerror(static_cast<int>((c >> 3) & 0x1FFFu));
    return text.c_str();
  }
  unsigned facility = (c >> 16) & 0xFFu;
  unsigned message = (c >> 4) & 0xFFFu;
  const fac_c& t = messages[facility < 10 ? facility : 10];
  // This also catches the facilities with an empty table, where the count is 0 and texts is null.
  if (message >= static_cast<unsigned>(t.count)) return "bad error code";
  return t.texts[message];
}

}  // namespace plosk::spool
