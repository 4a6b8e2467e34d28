// Wildcard matcher of the name listing: a table of pattern cases, patterns
// that would make a backtracking matcher explode, and agreement with a
// direct backtracking reading of the rules on many small random cases.
#include "sas_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string pattern;
    std::string name;
    bool matches;
};

void check(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        EXPECT_EQ(sasPatternMatch(c.pattern.c_str(), c.name.c_str()),
                  c.matches ? 0 : -1)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

TEST(PatternMatch, StarsQuestionMarksAndCharacters)
{
    check({
        {"a*", "a", true},
        {"*", "", true},
        {"", "", true},
        {"?b", "ab", true},
        {"a?", "a", false},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"ab", "abc", false},
        {"abc", "ab", false},
        {"*", "/data/gamma", true},
        {"/data/*", "/data/sub/gamma", true},
        {"gamma*", "gamma12", true},
        {"gamma*", "gamm", false},
        {"*ma", "gamma", true},
        {"*m*a", "gamma", true},
        {"*x*", "gamma", false},
        {"***", "", true},
        {"a**", "a", true},
        {"**a", "ba", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"???", "ab", false},
        {"??*", "ab", true},
        {"*?", "", false},
    });
}

TEST(PatternMatch, BracketGroups)
{
    check({
        {"[x,yz]w", "yzw", true},
        {"[x,yz]w", "xw", true},
        {"[x,yz]w", "yw", false},
        {"[ge,ti]", "ti", true},
        {"[ge,ti]", "gt", false},
        {"[abc]", "abc", true},
        {"[ab]", "a", false},
        {"[a-d]1", "b1", true},
        {"[a-d]1", "e1", false},
        {"[d-a]", "b", false},
        {"[a-d,x]yz", "xyz", true},
        {"[a-d,x]yz", "cyz", true},
        {"[a", "a", false},
        {"*[a", "ba", false},
        {"x[]y", "xy", true},
        {"x[,]y", "xy", true},
        {"a[,b]c", "ac", true},
        {"a[,b]c", "abc", true},
        // Once the name is used up only stars may remain, so a group at
        // the very end needs at least one character.
        {"a[,b]", "a", false},
        {"a[b,]*", "ab", true},
        // Alternatives are tried one after the other, each from the same
        // place, with the rest of the pattern after each.
        {"[a,ab]c", "abc", true},
        {"[ab,a]bc", "abc", true},
        {"[a,b][c,d]", "bd", true},
        {"*[1,2]*[3,4]", "x2y4", true},
        {"*[1,2]*[3,4]", "x2y5", false},
        // Inside a group "*" and "?" are plain text.
        {"[*]", "x", false},
        {"[*]", "*", true},
        {"[?,x]", "?", true},
        {"[?,x]", "y", false},
        // "]" and "," outside a group, a lone "-", and text with one side
        // of a dash empty are plain text.
        {"a]b", "a]b", true},
        {"a,b", "a,b", true},
        {"[-]", "-", true},
        {"[a-,_]", "a-", true},
        {"[-b]", "-b", true},
        // The full names of a store: directory, "/", name.
        {"/data/spec[1-3]", "/data/spec2", true},
        {"/data/spec[1-3]", "/data/spec4", false},
        {"/data/spec[1-3]", "/data/spec21", false},
    });
}

TEST(PatternMatch, CharacterRangesCompareSignedBytes)
{
    check({
        {"[\xe0-\xef]", "\xe5", true},
        {"[\xe0-\xef]", "a", false},
        // 0xe9 is below "a" as a signed byte: the range is empty.
        {"[a-\xe9]", "b", false},
        {"[\xe9-a]", "\x01", true},
        {"[\xe9-a]", "b", false},
        {"caf[\xc3-\xc3]\xa9", "caf\xc3\xa9", true},
    });
}

TEST(PatternMatch, NumberRanges)
{
    check({
        {"[8-10]", "9", true},
        {"[8-10]", "10", true},
        {"[8-10]", "11", false},
        {"[8-10]", "7", false},
        {"[1-12]", "1", true},
        {"[1-12]", "12", true},
        {"[1-12]", "13", false},
        {"[1-12]", "01", false},
        {"[01-12]", "1", true},
        {"[01-12]", "01", false},
        {"[00-10]", "0", true},
        {"[00-10]", "00", false},
        {"[10-8]", "9", false},
        {"[1x-12]", "1x", false},
        {"[a-bc]", "a", false},
        {"spec[1-100]x", "spec42x", true},
        {"spec[1-100]x", "spec420x", false},
        {"spec[1-100]", "spec100", true},
        // The number is taken as long as the rest still matches.
        {"[1-20]1", "111", true},
        {"[1-20]1", "211", false},
        {"[1-20]1", "11", true},
        {"[1-20]1", "1", false},
        {"[5-12]*", "99", true},
        {"[5-12]9", "99", true},
        {"[5-12]9", "139", false},
        {"[0-4000000000]", "3999999999", true},
        {"[0-4000000000]", "4000000000", true},
        {"[0-4000000000]", "4000000001", false},
        {"[0-4000000000]", "0", true},
        // Bounds beyond 64 bits are compared digit by digit.
        {"[18446744073709551615-99999999999999999999999]",
         "18446744073709551616", true},
        {"[18446744073709551615-99999999999999999999999]",
         "18446744073709551614", false},
        {"x[10-19,a-c,zz]y", "x15y", true},
        {"x[10-19,a-c,zz]y", "xby", true},
        {"x[10-19,a-c,zz]y", "xzzy", true},
        {"x[10-19,a-c,zz]y", "x20y", false},
    });
}

TEST(PatternMatch, ExpansionsOver255CharactersMatchNothing)
{
    // An alternative's text and the pattern after its group make the
    // expansion; up to 255 characters match as usual.
    const std::string tail254(254, 't');
    const std::string tail255(255, 't');
    check({
        {"[a]" + tail254, "a" + tail254, true},
        {"[a]" + tail255, "a" + tail255, false},
        {"[a-c]" + tail254, "b" + tail254, true},
        {"[a-c]" + tail255, "b" + tail255, false},
        {"[1-99]" + std::string(253, 't'), "42" + std::string(253, 't'), true},
        {"[1-99]" + tail254, "42" + tail254, false},
        {"[1-99]" + tail254, "4" + tail254, true},
        {"[" + std::string(255, 'x') + "]", std::string(255, 'x'), true},
        {"[" + std::string(256, 'x') + "]", std::string(256, 'x'), false},
        // Plain text before the group does not count.
        {std::string(300, 'p') + "[a]", std::string(300, 'p') + "a", true},
    });
}

TEST(PatternMatch, NullArgumentsDoNotMatch)
{
    EXPECT_EQ(sasPatternMatch(nullptr, "a"), -1);
    EXPECT_EQ(sasPatternMatch("a", nullptr), -1);
}

// Patterns that take exponential or range-sized work when matched by plain
// backtracking or by counting through number ranges.  They finish at once
// here because the matcher visits each pattern position and name position
// pair once; the test only checks their results.
TEST(PatternMatch, PathologicalPatterns)
{
    const std::string as(1000, 'a');
    std::string stars;
    for (int i = 0; i < 60; ++i)
        stars += "*a";
    std::string groups;
    // 20 groups keep every expansion within 255 characters.
    for (int i = 0; i < 20; ++i)
        groups += "*[a,aa,aaa]";
    std::string questions;
    for (int i = 0; i < 200; ++i)
        questions += "*?";
    std::string digits(900, '7');
    check({
        {stars + "b", as, false},
        {stars, as, true},
        {stars + "*", as + "b", true},
        {groups + "b", as, false},
        {groups, as, true},
        {questions + "b", as, false},
        {questions, as, true},
        {"[0-4000000000]x", "4000000000x", true},
        {"*[1-99999999999999999999]*[1-99999999999999999999]z", digits, false},
        {"*[0-99999999999999999999]*[0-99999999999999999999]*", digits, true},
        {std::string(500, '*') + "b", as, false},
    });
}

// The rules read as a backtracking matcher, as plainly as they are stated.
// Exponential in general, so used on short cases only.
bool reference_match(const std::string &p, const std::string &n);

std::vector<std::string> reference_expansions(const std::string &alt)
{
    const auto dash = alt.find('-');
    if (dash == std::string::npos)
        return {alt};
    const std::string left = alt.substr(0, dash), right = alt.substr(dash + 1);
    if (left.size() == 1 && right.size() == 1) {
        std::vector<std::string> out;
        for (int c = static_cast<signed char>(left[0]);
             c <= static_cast<signed char>(right[0]); ++c)
            out.push_back(std::string(1, static_cast<char>(c)));
        return out;
    }
    if (left.size() <= 1 && right.size() <= 1)
        return {alt};
    auto digits = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(left) || !digits(right))
        return {};
    std::vector<std::string> out;
    for (long long v = std::stoll(left); v <= std::stoll(right); ++v)
        out.push_back(std::to_string(v));
    return out;
}

bool reference_match(const std::string &p, const std::string &n)
{
    if (n.empty())
        return p.find_first_not_of('*') == std::string::npos;
    if (p.empty())
        return false;
    if (p[0] == '[') {
        const auto close = p.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = p.substr(close + 1);
        std::string body = p.substr(1, close - 1);
        std::vector<std::string> alts;
        std::size_t start = 0;
        for (;;) {
            const auto comma = body.find(',', start);
            alts.push_back(body.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        for (const std::string &alt : alts)
            for (const std::string &e : reference_expansions(alt))
                if (e.size() + rest.size() <= 255 && n.compare(0, e.size(), e) == 0 &&
                    reference_match(rest, n.substr(e.size())))
                    return true;
        return false;
    }
    if (p[0] == '*') {
        const std::string rest = p.substr(1);
        if (rest.empty())
            return true;
        for (std::size_t i = 0; i < n.size(); ++i)
            if (reference_match(rest, n.substr(i)))
                return true;
        return false;
    }
    if (p[0] == '?' || p[0] == n[0])
        return reference_match(p.substr(1), n.substr(1));
    return false;
}

TEST(PatternMatch, AgreesWithBacktrackingOnRandomCases)
{
    std::mt19937 rng(2024);
    const std::string name_chars = "ab0129-";
    const std::vector<std::string> pieces = {
        "a", "b", "0", "1", "9", "-", "?", "*", "**", "[a,b]", "[a-b]",
        "[b-a]", "[ab,a]", "[]", "[,a]", "[1-12]", "[0-9]", "[01-3]",
        "[9-10,a]", "[5-3]", "[a", "]", ",", "[-]", "[1x-2]", "[0-0]"};
    int matched = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::string pattern, name;
        for (unsigned i = rng() % 5; i > 0; --i)
            pattern += pieces[rng() % pieces.size()];
        for (unsigned i = rng() % 7; i > 0; --i)
            name += name_chars[rng() % name_chars.size()];
        const bool expected = reference_match(pattern, name);
        matched += expected;
        ASSERT_EQ(sasPatternMatch(pattern.c_str(), name.c_str()), expected ? 0 : -1)
            << "pattern \"" << pattern << "\" name \"" << name << "\"";
    }
    // The random cases must exercise both outcomes.
    EXPECT_GT(matched, 1000);
    EXPECT_LT(matched, 19000);
}

} // namespace
