#include "sas_match.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The matcher runs the pattern as a nondeterministic automaton over the name:
// for each name position it keeps the set of pattern tokens that can be
// reached there, so every (token, position) pair is visited once.  Number
// ranges are tested by reading the name's digits, never by counting through
// the range.

namespace {

constexpr std::size_t kMaxExpansion = 255;

struct Alternative {
    enum Kind { Text, CharRange, NumberRange, Nothing } kind = Nothing;
    std::string_view text;          // Text
    signed char low = 0, high = 0;  // CharRange
    std::string_view first, last;   // NumberRange: digits, no leading zeros
};

struct Token {
    enum Kind { Char, Any, Star, Group, BrokenGroup } kind = Char;
    char c = 0;
    std::size_t rest = 0;           // Group: pattern length after the "]"
    std::vector<Alternative> alternatives;
};

bool all_digits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_zeros(std::string_view s)
{
    while (s.size() > 1 && s.front() == '0')
        s.remove_prefix(1);
    return s;
}

// a <= b for decimal digit strings without leading zeros.
bool number_le(std::string_view a, std::string_view b)
{
    return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

Alternative parse_alternative(std::string_view s)
{
    Alternative alt;
    const std::size_t dash = s.find('-');
    const std::string_view left = dash == s.npos ? s : s.substr(0, dash);
    const std::string_view right = dash == s.npos ? "" : s.substr(dash + 1);
    if (dash != s.npos && left.size() == 1 && right.size() == 1) {
        alt.kind = Alternative::CharRange;
        alt.low = static_cast<signed char>(left[0]);
        alt.high = static_cast<signed char>(right[0]);
        if (alt.low > alt.high)
            alt.kind = Alternative::Nothing;
    } else if (dash != s.npos && (left.size() > 1 || right.size() > 1)) {
        if (all_digits(left) && all_digits(right)) {
            alt.first = strip_zeros(left);
            alt.last = strip_zeros(right);
            if (number_le(alt.first, alt.last))
                alt.kind = Alternative::NumberRange;
        }
    } else {
        // Plain text, including a lone "-" or one with an empty side.
        alt.kind = Alternative::Text;
        alt.text = s;
    }
    return alt;
}

std::vector<Token> parse_pattern(std::string_view p)
{
    std::vector<Token> tokens;
    tokens.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        Token t;
        switch (p[i]) {
        case '*':
            t.kind = Token::Star;
            break;
        case '?':
            t.kind = Token::Any;
            break;
        case '[': {
            const std::size_t close = p.find(']', i + 1);
            if (close == p.npos) {
                // Nothing can match past it.
                t.kind = Token::BrokenGroup;
                tokens.push_back(std::move(t));
                return tokens;
            }
            t.kind = Token::Group;
            t.rest = p.size() - close - 1;
            std::string_view body = p.substr(i + 1, close - i - 1);
            for (;;) {
                const std::size_t comma = body.find(',');
                t.alternatives.push_back(parse_alternative(body.substr(0, comma)));
                if (comma == body.npos)
                    break;
                body.remove_prefix(comma + 1);
            }
            i = close;
            break;
        }
        default:
            t.kind = Token::Char;
            t.c = p[i];
            break;
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// Reachable token sets for a window of name positions, reused as a ring
// whose size is a power of two.
class Frontier {
public:
    Frontier(std::size_t tokens, std::size_t rows)
        : words_((tokens + 63) / 64), mask_(std::bit_ceil(rows) - 1),
          bits_(words_ * (mask_ + 1), 0)
    {
    }
    std::size_t words() const { return words_; }
    std::uint64_t *row(std::size_t pos) { return &bits_[(pos & mask_) * words_]; }
    void set(std::size_t pos, std::size_t token)
    {
        row(pos)[token / 64] |= std::uint64_t{1} << (token % 64);
    }
    bool test(std::size_t pos, std::size_t token)
    {
        return (row(pos)[token / 64] >> (token % 64)) & 1;
    }

private:
    std::size_t words_, mask_;
    std::vector<std::uint64_t> bits_;
};

// Alternatives of a group at name position i, token t.
void step_group(const Token &tok, std::string_view name, std::size_t i,
                std::size_t t, Frontier &f)
{
    for (const Alternative &alt : tok.alternatives) {
        switch (alt.kind) {
        case Alternative::Text:
            if (alt.text.size() + tok.rest <= kMaxExpansion &&
                name.substr(i).starts_with(alt.text))
                f.set(i + alt.text.size(), t + 1);
            break;
        case Alternative::CharRange: {
            const auto c = static_cast<signed char>(name[i]);
            if (1 + tok.rest <= kMaxExpansion && c >= alt.low && c <= alt.high)
                f.set(i + 1, t + 1);
            break;
        }
        case Alternative::NumberRange: {
            // Numbers are written without leading zeros, so a leading "0"
            // can only be the number 0 itself.
            const std::size_t longest = name[i] == '0' ? 1 : alt.last.size();
            std::size_t digits = 0;
            while (digits < longest && i + digits < name.size() &&
                   name[i + digits] >= '0' && name[i + digits] <= '9')
                ++digits;
            for (std::size_t k = 1; k <= digits && k + tok.rest <= kMaxExpansion; ++k) {
                const std::string_view v = name.substr(i, k);
                if (number_le(alt.first, v) && number_le(v, alt.last))
                    f.set(i + k, t + 1);
            }
            break;
        }
        case Alternative::Nothing:
            break;
        }
    }
}

bool match(std::string_view pattern, std::string_view name)
{
    const std::vector<Token> tokens = parse_pattern(pattern);
    const std::size_t T = tokens.size();
    const std::size_t N = name.size();

    // only_stars[t]: every token from t on is "*".
    std::vector<bool> only_stars(T + 1, true);
    for (std::size_t t = T; t-- > 0;)
        only_stars[t] = only_stars[t + 1] && tokens[t].kind == Token::Star;

    // The furthest one token can move along the name.
    std::size_t reach = 1;
    for (const Token &t : tokens)
        if (t.kind == Token::Group)
            reach = std::max(reach, kMaxExpansion - std::min(t.rest, kMaxExpansion));

    Frontier f(T + 1, reach + 1);
    f.set(0, 0);
    for (std::size_t i = 0; i < N; ++i) {
        // Tokens only move forward, so taking the lowest pending token first
        // also sees every token that an empty step (a star, an empty
        // alternative) adds to this row.
        std::uint64_t *here = f.row(i);
        for (std::size_t w = 0; w < f.words(); ++w) {
            std::uint64_t done = 0;
            while (const std::uint64_t pending = here[w] & ~done) {
                done |= pending & -pending;
                const std::size_t t = w * 64 + std::countr_zero(pending);
                if (t == T)
                    continue; // the pattern ended before the name
                const Token &tok = tokens[t];
                switch (tok.kind) {
                case Token::Char:
                    if (name[i] == tok.c)
                        f.set(i + 1, t + 1);
                    break;
                case Token::Any:
                    f.set(i + 1, t + 1);
                    break;
                case Token::Star:
                    // A star at the end takes any rest; otherwise the rest
                    // is tried from here and from each later character.
                    if (t + 1 == T)
                        return true;
                    f.set(i, t + 1);
                    if (i + 1 < N)
                        f.set(i + 1, t);
                    break;
                case Token::Group:
                    step_group(tok, name, i, t, f);
                    break;
                case Token::BrokenGroup:
                    break;
                }
            }
        }
        std::fill_n(here, f.words(), 0);
    }
    // The name is used up: what is left of the pattern must be stars.
    for (std::size_t t = 0; t <= T; ++t)
        if (f.test(N, t) && only_stars[t])
            return true;
    return false;
}

} // namespace

int sasPatternMatch(const char *pattern, const char *name)
{
    if (pattern == nullptr || name == nullptr)
        return -1;
    return match(pattern, name) ? 0 : -1;
}
