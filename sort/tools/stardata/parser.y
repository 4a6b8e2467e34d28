/* The grammar of a sort file's *DATA section.
 *
 * An LALR(1) parser with default reductions: in a state whose only move is
 * a reduction it reduces without looking at the next token.  So the section
 * ends, successfully, at the first token that cannot start or continue a
 * statement (a section header, a stray number or name at the start of a
 * line, the end of the input), and the rest of the input is never read; a
 * single line end between the items of a value list, a gate list or the
 * points of a gate continues the statement, a blank line ends a value list.
 *
 * Syntax errors are reported as "parse error" with at most four expected
 * tokens.  Inside WORD, LONG and FLOAT lists and array-list member lists the
 * error productions skip to the next name; anywhere else the parser gives up
 * (yyparse returns 1).
 */
%code requires {
#include <cstdint>

namespace stardata { class Checker; }
typedef void* yyscan_t;

struct SdValue {
  int num;       // INTEGER: the value; NAME: the name-table value
  double real;   // REAL
  int64_t lo;    // arraylimits
  int64_t hi;
};
}

%code top {
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace stardata { FILE* parser_trace_stream(); }

// The parser's step-by-step trace ("*DEBUG ON") goes to the checker's stream.
#define YYFPRINTF(stream, ...) fprintf(stardata::parser_trace_stream(), __VA_ARGS__)

// The one message bison issues itself, in this program's words.
static inline const char* sd_message(const char* text) {
  return strcmp(text, "memory exhausted") == 0 ? "parser stack overflow" : text;
}
#define YY_(text) sd_message(text)
}

%code {
#include "checker.h"

int sdlex(SDSTYPE* value, yyscan_t scanner);

static void sderror(yyscan_t, stardata::Checker& ck, const char* message) { ck.syntax_error(message); }
}

%define api.prefix {sd}
%define api.pure full
%define api.value.type {struct SdValue}
%define api.token.prefix {TOK_}
%define parse.error custom
%define parse.trace
%param {yyscan_t scanner}
%parse-param {stardata::Checker& ck}

%token INTEGER REAL NAME
%token STARDATA STARFORMATS STARTRIGGERS STARSPECTRA STARAUTOGAIN STARCOMMANDS STARRUNFILES STARFINISH
%token NEWLINE
%token WORD AT LONG FLOAT GATES GATEMAP VALUEARRAY GATEARRAY GAINWORD GAINARRAY ARRAYLIST SAVE
%token ONED TWOD THREED

%%

program
  : optstardatasection
  ;

optstardatasection
  : %empty
  | STARDATA { ck.begin_data_section(); } newlines datastats
      {
        ck.end_data_section();
        YYACCEPT;
      }
  ;

datastats
  : %empty
  | datastats datastat
  ;

datastat
  : WORD wordvarlist newlines
  | LONG wordvarlist newlines
  | FLOAT floatlist newlines
  | gatestat
  | arraystat
  ;

wordvarlist
  : singleword
  | wordvarlist ',' optnewlines singleword
  ;

singleword
  : NAME optival optaddress
  | error NAME
  ;

optival
  : %empty
  | '=' INTEGER
  ;

optaddress
  : %empty
  | AT INTEGER
  ;

floatlist
  : float
  | floatlist ',' optnewlines float
  ;

float
  : NAME optfval
  | error NAME
  ;

optfval
  : %empty
  | '=' fval
  ;

fval
  : INTEGER
  | REAL
  ;

gatestat
  : gatekeyword ONED NAME '[' arraylimits ']' newlines
      { ck.begin_1dmap($3.num, $5.lo, $5.hi); }
    gates1d newlines
      { ck.end_1dmap(); }
  | gatekeyword TWOD NAME '[' arraylimits ',' arraylimits ']' newlines
      { ck.begin_2dmap($3.num, $5.lo, $5.hi, $7.lo, $7.hi); }
    gates2d newlines
      { ck.end_2dmap(); }
  ;

gatekeyword
  : GATES
  | GATEMAP
  ;

gates1d
  : gate1d
  | gates1d optnewline gate1d
  ;

gate1d
  : '(' optnewline INTEGER optnewline INTEGER optnewline ')'
      { ck.gate_1d($3.num, $5.num); }
  ;

gates2d
  : gate2d
  | gates2d optnewlines gate2d
  ;

gate2d
  : '(' coordpairs optnewline ')'
      { ck.close_polygon(); }
  ;

coordpairs
  : coordpair
  | coordpairs coordpair
  ;

coordpair
  : optnewline INTEGER optnewline INTEGER
      { ck.point_2d($2.num, $4.num); }
  ;

arraystat
  : VALUEARRAY NAME '[' arraylimits opt2drange ']'
      { ck.value_array($2.num, $4.lo, $4.hi); }
    optsave optnewlines datalist
      { ck.end_value_array(); }
  | GATEARRAY NAME
      { ck.begin_gatearray($2.num); }
    gatelist newlines
      { ck.end_gatearray(); }
  | GAINWORD NAME gainparmset
      { ck.gainword($2.num); }
    newlines
  | ARRAYLIST NAME
      { ck.begin_arraylist($2.num); }
    optnewline arraynamelist NEWLINE
      { ck.end_arraylist(); }
  | GAINARRAY NAME
      { ck.begin_gainarray($2.num); }
    gainparmlist newlines
      { ck.end_gainarray(); }
  ;

arraylimits
  : INTEGER
      {
        $$.lo = 0;
        $$.hi = int64_t{$1.num} - 1;
      }
  | INTEGER ':' INTEGER
      {
        $$.lo = $1.num;
        $$.hi = $3.num;
      }
  ;

opt2drange
  : %empty
      { ck.value_dimensions(1, 0, 0, 0, 0); }
  | ',' arraylimits opt3drange
      { ck.value_dimensions($3.num ? 3 : 2, $2.lo, $2.hi, $3.lo, $3.hi); }
  ;

opt3drange
  : %empty
      {
        $$.num = 0;
        $$.lo = $$.hi = 0;
      }
  | ',' arraylimits
      {
        $$.num = 1;
        $$.lo = $2.lo;
        $$.hi = $2.hi;
      }
  ;

optsave
  : %empty
  | SAVE
      { ck.value_save(true); }
  ;

datalist
  : %empty
      { ck.declare_values(stardata::kIntegerArray); }
  | INTEGER
      {
        ck.declare_values(stardata::kIntegerArray);
        ck.datum();
      }
    intlist newlines
  | REAL
      {
        ck.declare_values(stardata::kRealArray);
        ck.datum();
      }
    reallist newlines
  ;

intlist
  : %empty
  | intlist optnewline INTEGER
      { ck.datum(); }
  ;

reallist
  : %empty
  | reallist optnewline REAL
      { ck.datum(); }
  | reallist optnewline INTEGER
      { ck.datum(); }
  ;

gatelist
  : optnewline gateindex
  | gatelist optnewline gateindex
  ;

gateindex
  : INTEGER optnewline '(' optnewline INTEGER optnewline INTEGER ')'
      { ck.gatearray_element($1.num, $5.num, $7.num); }
  ;

gainparmset
  : REAL REAL REAL
      { ck.gain_parms($1.real, $2.real, $3.real); }
  ;

gainparmlist
  : %empty
  | gainparmlist optnewlines gainindex
  ;

gainindex
  : INTEGER '(' gainparmset ')'
      { ck.gain_element($1.num); }
  ;

arraynamelist
  : NAME
      { ck.list_member($1.num); }
  | arraynamelist NAME
      { ck.list_member($2.num); }
  | arraynamelist NEWLINE
  | arraynamelist error NAME
      { ck.list_member($3.num); }
  ;

optnewlines
  : %empty
  | newlines
  ;

newlines
  : NEWLINE
  | newlines NEWLINE
  ;

optnewline
  : %empty
  | NEWLINE
  ;

%%

// "parse error", and the expected tokens when there are at most four.
static int yyreport_syntax_error(const yypcontext_t* context, yyscan_t, stardata::Checker& ck) {
  std::string message;
  try {
    message = "parse error";
    yysymbol_kind_t expected[4];
    const int n = yypcontext_expected_tokens(context, expected, 4);
    for (int i = 0; i < n; ++i) {
      message += i == 0 ? ", expecting `" : " or `";
      message += expected[i] == YYSYMBOL_YYEOF ? "$end" : yysymbol_name(expected[i]);
      message += "'";
    }
  } catch (const std::bad_alloc&) {
    message = "parse error; also virtual memory exceeded";
  }
  ck.syntax_error(message);
  return 0;
}
