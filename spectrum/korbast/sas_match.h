// Wildcard patterns of the name listing.
//
//   *        any text, "/" included
//   ?        any one character
//   [..]     a group of alternatives separated by ",", each one of
//              text     that text (several characters allowed, may be empty)
//              x-y      one character from x to y (signed byte order)
//              a-b      a decimal number from a to b written without leading
//                       zeros, when a or b has more than one character
//   other    that character
// A group without its closing "]" matches nothing, and so does an
// alternative whose text together with the rest of the pattern after the
// group exceeds 255 characters.  Once the name is used up only "*" may be
// left in the pattern.
#pragma once

// 0 when name matches pattern, -1 when it does not (or either is null).
// Time grows with the product of the two lengths, whatever the pattern.
int sasPatternMatch(const char *pattern, const char *name);
