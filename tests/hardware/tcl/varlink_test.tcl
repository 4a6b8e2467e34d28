# The Varlink package from tclsh: every type's assign and read with their
# formats, index and count words, the library's status passed through, and
# refused argument counts and read counts.
#
#   tclsh8.6 varlink_test.tcl     (inside tests/support/isolate: /dev/shm)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Varlink]

set types {Char UChar Int UInt Short UShort Long ULong Float Double String Block}
set commands {}
foreach t $types { lappend commands NetVarassignNet$t NetVarreadNet$t }
check_load Varlink $libfile "" $commands "" NetVar*
check "load" {load $libfile Varlink} 0 ""

# An int variable, also seen through its unsigned twin.
check "assign int" {NetVarassignNetInt foo 5} 0 0
check "read int" {NetVarreadNetInt foo} 0 "0 5"
check "read int as uint" {NetVarreadNetUInt foo} 0 "0 0x5"

# type, value given, answer of the read
foreach {type value answer} {
    Char    -5                   "0 -5"
    Char    0x41                 "0 65"
    UChar   0x1ff                "0 0xff"
    UInt    -1                   "0 0xffffffff"
    Short   70000                "0 4464"
    UShort  -1                   "0 65535"
    Long    0x7fffffffffffffff   "0 9223372036854775807"
    ULong   -2                   "0 0xfffffffffffffffe"
    Int     017                  "0 15"
    Int     junk                 "0 0"
    Float   2.5                  "0 2.500000"
    Double  -1e-3                "0 -0.001000"
    String  "two words"          "0 two words"
} {
    set name v$type[incr n]
    check "$type $value: assign" {NetVarassignNet$type $name $value} 0 0
    check "$type $value: read" {NetVarreadNet$type $name} 0 $answer
}

# Index and count ("%i": decimal, hexadecimal, octal).
check "array assign" {NetVarassignNetInt arr 0 4 7} 0 0
check "array element" {NetVarassignNetInt arr 1 1 9} 0 0
check "read element 1" {NetVarreadNetInt arr 1 1} 0 "0 9"
check "read element 0" {NetVarreadNetInt arr 0 1} 0 "0 7"
check "read element 0x2, count 01" {NetVarreadNetInt arr 0x2 01} 0 "0 7"
check "float alone" {NetVarassignNetFloat fl 1.25} 0 0
check "float index 0 count 1" {NetVarreadNetFloat fl 0 1} 0 [NetVarreadNetFloat fl]
check "string, four arguments" {NetVarassignNetString txt 0 1 "the fourth word"} 0 0
check "string read" {NetVarreadNetString txt} 0 "0 the fourth word"
check "string element 2" {NetVarassignNetString txt 2 1 third} 0 0
check "string read element 2" {NetVarreadNetString txt 2 1} 0 "0 third"

# Blocks: the fill value is the value's first character; a read answers
# (count + 3) / 4 words in host order, bytes past the count reading 0.
check "block fill" {NetVarassignNetBlock blk 0 6 ABC} 0 0
check "block read" {NetVarreadNetBlock blk 0 6} 0 "0 0x41414141 0x00004141 "
check "block byte 1" {NetVarassignNetBlock blk 1 1 z} 0 0
check "block read from 1" {NetVarreadNetBlock blk 1 2} 0 "0 0x0000417a "
check "block fill empty" {NetVarassignNetBlock blk 0 1 ""} 0 0
check "block read 1" {NetVarreadNetBlock blk} 0 "0 0x00000000 "
check "block 8192 bytes" {llength [NetVarreadNetBlock big 0 8192]} 0 2049

# The library's status comes back unchanged: another type, a bad count.
check "int read of a text" {NetVarreadNetInt txt} 0 "-1 0"
check "long assign to an int" {NetVarassignNetLong foo 1} 0 -1
check "count 0" {NetVarreadNetInt foo 0 0} 0 "-1 0"
check "negative index" {NetVarassignNetInt foo -1 1 3} 0 -1
check "text too long" {NetVarassignNetString txt [string repeat x 1024]} 0 -1
check "block read of an int" {NetVarreadNetBlock foo 0 4} 0 "-1 "

# Argument counts other than the two forms, and read counts beyond the one
# value or buffer: TCL_ERROR with neither result nor message.
foreach script {
    {NetVarassignNetInt}
    {NetVarassignNetInt foo}
    {NetVarassignNetInt foo 0 1}
    {NetVarassignNetInt foo 0 1 2 3}
    {NetVarreadNetInt}
    {NetVarreadNetInt foo 0}
    {NetVarreadNetInt foo 0 1 2}
    {NetVarreadNetString txt 0}
    {NetVarreadNetBlock blk 0 1 2}
    {NetVarreadNetInt arr 0 2}
    {NetVarreadNetDouble fl 0 100000}
    {NetVarreadNetString txt 0 17}
    {NetVarreadNetBlock blk 0 8193}
} {
    check_bare_error "refused: $script" $script
}
check "16 texts fit" {NetVarreadNetString txt 0 16} 0 "0 the fourth word"

finish
