# The VHSADC package (libFastadc2.so and libFastadc4.so) from tclsh on the
# simulated crate: loading, board discovery, the argument checks, bitstream
# loads, registers, FPGA memory and CPLD bytes, the SDRAM (its
# initialisation as the crate sees it, tails, results), the ADC clock, the
# verbose lines, and driver failures turned into the package's answers.
#
#   tclsh8.6 vhsadc_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set fastadc2 [lib Fastadc2]
set fastadc4 [lib Fastadc4]
# The SDRAM initialisation's waits (some 600 ms a board) shortened.
set env(DOVOVE_WAIT_DIVISOR) 1000

# Runs `script` in a new tclsh after loading `libfile` (Fastadc2 unless
# given); the script's output lines after the load's.  In the script,
# `try CMD` prints "ok RESULT" or "error MESSAGE" (the error code's one
# element, after checking the result is empty).
proc vhs_child {script {libfile ""}} {
    if {$libfile eq ""} { set libfile $::fastadc2 }
    set r [run_child [string map [list @LIB@ [list $libfile]] {
        load @LIB@ Vhsadc
        proc try {args} {
            set ::errorCode NONE
            if {[catch {uplevel 1 $args} r]} {
                if {$r ne "" || [llength $::errorCode] != 1} { puts "bad error {$r} {$::errorCode}"; return }
                puts "error [lindex $::errorCode 0]"
            } else {
                puts "ok $r"
            }
        }
        puts ---
    }]\n$script]
    set out [split [dict get $r out] \n]
    return [lrange $out [expr {[lsearch $out ---] + 1}] end]
}

# The values written to a board register, from the journal.
proc writes {sim board offset} {
    set out {}
    foreach line [journal $sim vhsadac] {
        if {[regexp "^write $board $offset (0x\[0-9a-f\]+)$" $line -> v]} { lappend out $v }
    }
    return $out
}

# A bitstream file: the 13-byte mark, header fields {key value ...} (each
# value with its terminating 0), and a data field.
proc bitstream {name fields} {
    set bytes [binary format H* 00090ff00ff00ff00ff0000001]
    foreach {key value} $fields {
        append bytes $key [binary format S [expr {[string length $value] + 1}]] $value \0
    }
    append bytes e [binary format I 4] [binary format H* aa995566]
    set path [file join $::tmpdir $name]
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    return $path
}

set commands17 {VHSADC_Init VHSADC_Verbose Vhsadac16_Clock_Frequency Vhsadac16_FpgaLoad Vhsadac16_FpgaReset
    Vhsadac16_GetCpldRegs Vhsadac16_ReadFpgaMem Vhsadac16_ReadFpgaReg Vhsadac16_Sdram_AutoInit
    Vhsadac16_Sdram_DualPageMode Vhsadac16_Sdram_Frequency Vhsadac16_Sdram_Read Vhsadac16_Sdram_SinglePageMode
    Vhsadac16_Sdram_Size Vhsadac16_Sdram_Write Vhsadac16_WriteFpgaMem Vhsadac16_WriteFpgaReg}

# ---- loading -------------------------------------------------------------------------

devsim_folder load
foreach {libfile commands} [list $fastadc2 $commands17 \
                                 $fastadc4 [lsearch -all -inline -not $commands17 *Clock*]] {
    set r [run_child {
        load [lindex $argv 0] Vhsadc
        puts [package present VHSADC]
        puts [lsort [concat [info commands VHSADC_*] [info commands Vhsadac16_*]]]
    } $libfile]
    expect_equal "[file tail $libfile]: banner, version, commands" [dict get $r out] \
        "VHSADC package 1.0.1\n1.0\n[lsort $commands]"
}

# ---- discovery -------------------------------------------------------------------------

set sim [devsim_folder crate {vhsadac {
    board 0 130
    board 3 134
    board 7 130
}}]
set out [vhs_child {
    try VHSADC_Init
    try VHSADC_Init again with any words
    try Vhsadac16_ReadFpgaReg 1 0x88
    try Vhsadac16_ReadFpgaReg 2 0x88
}]
expect_list "two DOV-OVE boards and a VHS-DAC" $out {
    {Board DOV-OVE-8/16 found! -> Slot ID[0] } {Board DOV-OVE-8/16 found! -> Slot ID[1] } {}
    {2 VHS boards detected!!!} {} {ok 2}
    {Board DOV-OVE-8/16 found! -> Slot ID[0] } {Board DOV-OVE-8/16 found! -> Slot ID[1] } {}
    {2 VHS boards detected!!!} {} {ok 2}
    {ok 0x5f5e100} {error Invalid board ID}
}
set lines [journal $sim vhsadac]
expect_equal "the devices are opened once" [llength [lsearch -all $lines open*]] 65
expect_equal "each init readies each board's SDRAM again" \
    [lsearch -all -inline $lines dual-page*] {{dual-page 0} {dual-page 7} {dual-page 0} {dual-page 7}}
expect_equal "the SDRAM initialised once" [llength [lsearch -all $lines "write 7 0x80 0xb061b08"]] 1

devsim_folder empty {vhsadac empty}
expect_list "an empty crate" [vhs_child {try VHSADC_Init}] {
    {} {No valid handle: Verify a DOV-OVE/DAC card is present in card-cage !!!} {}
    {error No valid handle: Verify a DOV-OVE/DAC card is present in cPCI card-cage !!!}
}

# ---- arguments -------------------------------------------------------------------------

devsim_folder arguments {vhsadac {board 0 130}}
set script {}
foreach {command good} {
    Vhsadac16_FpgaLoad {0 f} Vhsadac16_FpgaReset {0 ab 2} Vhsadac16_ReadFpgaReg {0 4}
    Vhsadac16_WriteFpgaReg {0 4 5} Vhsadac16_ReadFpgaMem {0 0 4} Vhsadac16_WriteFpgaMem {0 0 4 1}
    Vhsadac16_GetCpldRegs 0 Vhsadac16_Clock_Frequency {0 50} Vhsadac16_Sdram_AutoInit 0
    Vhsadac16_Sdram_Frequency 0 Vhsadac16_Sdram_Size 0 Vhsadac16_Sdram_SinglePageMode 0
    Vhsadac16_Sdram_DualPageMode 0 Vhsadac16_Sdram_Read {0 0 4} Vhsadac16_Sdram_Write {0 0 4 1}
} {
    # Before the first init every slot is empty; then too few and too many
    # words, and boards out of range or without a board.
    append script "try $command $good\n"
}
append script "puts ===\nVHSADC_Init\nputs ===\n"
foreach {command good} {
    Vhsadac16_ReadFpgaReg {0 4} Vhsadac16_WriteFpgaReg {0 4 5} Vhsadac16_ReadFpgaMem {0 0 4}
    Vhsadac16_WriteFpgaMem {0 0 4 1} Vhsadac16_GetCpldRegs 0 Vhsadac16_Sdram_Read {0 0 4}
    Vhsadac16_FpgaLoad {0 f} Vhsadac16_Clock_Frequency {0 50} Vhsadac16_Sdram_Size 0
} {
    append script "try $command [lrange $good 0 end-1]\ntry $command $good extra\n"
    append script "try $command 8 [lrange $good 1 end]\ntry $command -1 [lrange $good 1 end]\n"
    append script "try $command 1 [lrange $good 1 end]\n"
}
set out [vhs_child $script]
set before [lrange $out 0 [expr {[lsearch $out ===] - 1}]]
expect_equal "before the first init: every board command" [lsort -unique $before] {{error Invalid board ID}}
expect_equal "before the first init: fifteen commands" [llength $before] 15
set after [lrange $out [expr {[lindex [lsearch -all $out ===] 1] + 1}] end]
set expected {}
for {set i 0} {$i < 9} {incr i} {
    lappend expected {error Invalid number of parameters} {error Invalid number of parameters} \
        {error Invalid board ID} {error Invalid board ID} {error Invalid board ID}
}
expect_list "wrong counts, then boards 8, -1 and an empty slot" $after $expected
expect_list "the two checks of the Part's examples" [vhs_child {
    VHSADC_Init
    puts ===
    try Vhsadac16_ReadFpgaReg 8 0
    try Vhsadac16_ReadFpgaReg 0
}] [list {Board DOV-OVE-8/16 found! -> Slot ID[0] } {} {1 VHS boards detected!!!} {} === \
        {error Invalid board ID} {error Invalid number of parameters}]

# ---- bitstreams --------------------------------------------------------------------------

set good [bitstream good.bit {a top.ncd b 4vlx100ff1148 c 2012/10/09 d 12:00:00}]
set size [file size $good]
set short [file join $::tmpdir short.bit]
set f [open $short wb]; puts -nonewline $f [string repeat \x01 10]; close $f
set sim [devsim_folder bitstreams {vhsadac {
    board 0 130
    board 1 141
    status 1 0x5a
    board 2 141
    fail 2 set_fpga_bitstream
}}]
set out [vhs_child [string map [list @GOOD@ $good @SHORT@ $short @NONE@ [file join $::tmpdir none.bit]] {
    VHSADC_Init
    puts ===
    try Vhsadac16_FpgaLoad 0 @GOOD@
    try Vhsadac16_FpgaLoad 1 @GOOD@
    try Vhsadac16_FpgaLoad 1 @SHORT@
    try Vhsadac16_FpgaLoad 1 @NONE@
    try Vhsadac16_FpgaLoad 2 @GOOD@
    try Vhsadac16_FpgaReset 0 abc 3
    try Vhsadac16_FpgaReset 0 abc 2
    try Vhsadac16_FpgaReset 0 abc 4
    try Vhsadac16_FpgaReset 0 abc -1
    try Vhsadac16_FpgaReset 2 abc 3
}]]
expect_list "loads and resets" [lrange $out [expr {[lsearch $out ===] + 1}] end] {
    {ok 0x7} {ok 0x5a} {ok 0x8} {Error, File not found!} {ok 0x1}
    {IOCTL_SET_FPGA_BITSTREAM failed:  31} {error Vhsadac16_FpgaLoad returned 0xffffffff}
    {ok 0x0} {ok 0x0} {error Invalid length} {error Invalid length}
    {IOCTL_SET_FPGA_BITSTREAM failed:  31} {error Vhsadac16_FpgaReset returned 0xffffffff}
}
set loads [lsearch -all -inline [journal $sim vhsadac] bitstream*]
expect_match "the driver gets the file's size and its bytes" "bitstream 1 declared $size received $size 00 09 0f f0 0f f0 0f f0 0f f0 00 00 01 61 00 08 *" [lindex $loads 0]
expect_equal "a reset sends the text's bytes" [lrange $loads 1 2] \
    {{bitstream 0 declared 3 received 3 61 62 63} {bitstream 0 declared 2 received 2 61 62}}

# ---- registers, memory, CPLD -------------------------------------------------------------

set sim [devsim_folder registers {vhsadac {
    board 0 130
    register 0 0x40 0xdeadbeef
    cpld 0 0x10 0x20 0x30 0x40 0x50
    board 1 130
    sdram 1 ready
    fail 1 get_hsreg after 2
    fail 1 write_set_hsreg
    fail 1 read_fpga_mem
    fail 1 write_fpga_mem
    fail 1 get_board_id after 1
}}]
set out [vhs_child {
    VHSADC_Init
    puts ===
    try Vhsadac16_ReadFpgaReg 0 0x40
    try Vhsadac16_WriteFpgaReg 0 0x44 0x80000001
    try Vhsadac16_ReadFpgaReg 0 68
    try Vhsadac16_WriteFpgaReg 0 0x44 -1
    try Vhsadac16_WriteFpgaMem 0 0x100 10 "0x11111111 0x22222222 0x3333 0x44"
    try Vhsadac16_ReadFpgaMem 0 0x100 12
    try Vhsadac16_ReadFpgaMem 0 0x100 10
    try Vhsadac16_WriteFpgaMem 0 0x200 8 "7,8"
    try Vhsadac16_ReadFpgaMem 0 0x200 8
    try Vhsadac16_ReadFpgaMem 0 0 4097
    try Vhsadac16_WriteFpgaMem 0 0 -4 1
    try Vhsadac16_ReadFpgaMem 0 0 0
    try Vhsadac16_WriteFpgaMem 0 0x1000 4096 [string repeat "0xffffffff " 1024]
    set r [Vhsadac16_ReadFpgaMem 0 0x1000 4096]
    puts "[llength $r] [string length $r]"
    try Vhsadac16_GetCpldRegs 0
    try Vhsadac16_ReadFpgaReg 1 0
    try Vhsadac16_WriteFpgaReg 1 0 0
    try Vhsadac16_ReadFpgaMem 1 0 4
    try Vhsadac16_WriteFpgaMem 1 0 4 0
    try Vhsadac16_GetCpldRegs 1
}]
expect_list "registers, memory and CPLD bytes" [lrange $out [expr {[lsearch $out ===] + 1}] end] {
    {ok 0xdeadbeef} {ok 0x80000001} {ok 0x80000001} {ok 0xffffffff}
    {ok 0xa} {ok 0x11111111 0x22222222 0x3333 } {ok 0x11111111 0x22222222 }
    {ok 0x8} {ok 0x7 0x0 }
    {error Invalid length} {error Invalid length} {ok } {ok 0x1000} {1024 11264}
    {ok 0x10 0x20 0x30 0x50 0x40 0x82}
    {IOCTL_GET_HSREG failed:  31} {ok 0xffffffff}
    {IOCTL_WRITE_SET_HSREG failed:  31} {ok 0xffffffff}
    {IOCTL_READ_FPGA_MEM failed:  31} {error Vhsadac16_ReadFpgaMem returned 0xffffffff}
    {IOCTL_WRITE_FPGA_MEM failed:  31} {error Vhsadac16_WriteFpgaMem returned 0xffffffff}
    {IOCTL_GET_BOARD_ID failed:  31} {error Vhsadac16_GetCpldRegs returned 0xffffffff}
}
expect_equal "lengths out of range reach no board" \
    [llength [lsearch -all [journal $sim vhsadac] "mem* 0 0x0 *"]] 0

# ---- SDRAM -------------------------------------------------------------------------------

# The init's own SDRAM initialisation fails at its first register read, so
# that the command's initialisation is the one the crate sees.
set sim [devsim_folder sdram {vhsadac {
    board 0 130
    fail 0 get_hsreg times 1
    board 1 130
    sdram 1 frequency 0
    board 2 130
    sdram 2 none
    fail 2 set_single_page_mode
    fail 2 set_dual_page_mode
    fail 2 read_fpga_mem
    fail 2 write_fpga_mem
}}]
set out [vhs_child {
    VHSADC_Init
    puts ===
    try Vhsadac16_Sdram_Size 0
    try Vhsadac16_Sdram_AutoInit 0
    try Vhsadac16_Sdram_AutoInit 0
    try Vhsadac16_Sdram_Frequency 0
    try Vhsadac16_Sdram_Size 0
    try Vhsadac16_Sdram_SinglePageMode 0
    try Vhsadac16_Sdram_DualPageMode 0
    try Vhsadac16_Sdram_Write 0 0x10 10 "0x04030201 0x08070605 0x0a09"
    try Vhsadac16_Sdram_Read 0 0x10 10
    try Vhsadac16_Sdram_Read 0 0x10 12
    try Vhsadac16_Sdram_Write 0 0x12 1 0xff
    try Vhsadac16_Sdram_Read 0 0x10 4
    try Vhsadac16_Sdram_Write 0 0 0 ""
    try Vhsadac16_Sdram_Read 0 0 4100
    try Vhsadac16_Sdram_AutoInit 1
    try Vhsadac16_Sdram_Frequency 1
    try Vhsadac16_Sdram_AutoInit 2
    try Vhsadac16_Sdram_Size 2
    try Vhsadac16_Sdram_SinglePageMode 2
    try Vhsadac16_Sdram_Read 2 0 8
    try Vhsadac16_Sdram_Write 2 0 8 "1 2"
}]
set w 0xb061b08
expect_list "SDRAM answers" [lrange $out [expr {[lsearch $out ===] + 1}] end] {
    {ok 0x400000} {ok 0x0} {ok 0x0} {ok 0x5f5e100} {ok 0x2000000} {ok 0x0} {ok 0x0}
    {ok 0x0} {ok  0x4030201 0x8070605} {ok  0x4030201 0x8070605 0xa09} {ok 0x0} {ok  0x4ff0201}
    {ok 0x0} {error Invalid length}
    {error Vhsadac16_Sdram_AutoInit returned 0x0} {ok 0x0}
    {error Vhsadac16_Sdram_AutoInit returned 0x0} {ok 0x0}
    {IOCTL_SET_SINGLE_PAGE_MODE failed:  31} {ok 0xffffffff}
    {IOCTL_READ_FPGA_MEM failed:  31} {error Vhsadac16_Sdram_Read returned 0xffffffff}
    {IOCTL_WRITE_FPGA_MEM failed:  31} {error Vhsadac16_Sdram_Write returned 0xffffffff}
}
expect_equal "the initialisation's control words" [writes $sim 0 0x80] \
    [list 0x2b061b08 0x3b061b08 0x3b061b08 0x1b061b08 $w 0xb061b98 0xb061b98]
expect_equal "the power-up words" [writes $sim 0 0x8c] {0x1002 0x1000 0x0}
expect_equal "the second auto-init writes nothing" [llength [writes $sim 0 0x8c]] 3
expect_match "the init's failed read is printed" "*IOCTL_GET_HSREG failed:  31*" $out

# ---- ADC clock --------------------------------------------------------------------------

set sim [devsim_folder clock {vhsadac {
    board 0 130
    board 1 130
    dcm 1 never
}}]
set out [vhs_child {
    VHSADC_Init
    puts ===
    try Vhsadac16_Clock_Frequency 0 33
    puts ===
    try Vhsadac16_Clock_Frequency 0 100
    try Vhsadac16_Clock_Frequency 1 100
}]
expect_list "clock answers" [lrange $out [expr {[lsearch $out ===] + 1}] end] {
    {Programmed ADC clock of board 0 to 33 MHz (1)} {ok 0x1} ===
    {Programmed ADC clock of board 0 to 100 MHz (1)} {ok 0x1}
    {Programmed ADC clock of board 1 to 100 MHz (0)} {error Error while programming clock: DCM unlocked}
}
set lines [journal $sim vhsadac]
expect_equal "33 MHz programs no synthesiser word; 100 MHz its four" \
    [lsearch -all -inline -regexp $lines {^write 0 0x(c|10|14|18) }] \
    {{write 0 0xc 0x404b0f} {write 0 0x10 0x2000} {write 0 0x14 0x20} {write 0 0x18 0xe000000}}
set r [vhs_child {VHSADC_Init; puts ===; puts [info commands Vhsadac16_Clock*]} $fastadc4]
expect_equal "Fastadc4 has no clock command" [lindex $r end] ""

# ---- verbose ------------------------------------------------------------------------------

devsim_folder verbose {vhsadac {board 0 130}}
set out [vhs_child {
    VHSADC_Init
    puts ===
    try VHSADC_Verbose
    try VHSADC_Verbose 1
    try Vhsadac16_ReadFpgaReg 0 0x88
    try Vhsadac16_WriteFpgaReg 0 0x44 5
    try Vhsadac16_Sdram_Read 0 4 8
    try Vhsadac16_Sdram_Write 0 4 4 9
    try Vhsadac16_Sdram_Frequency 0
    try Vhsadac16_GetCpldRegs 0
    try Vhsadac16_Clock_Frequency 0 50
    try VHSADC_Verbose junk
}]
expect_list "verbose lines" [lrange $out [expr {[lsearch $out ===] + 1}] end] {
    {VHSADC_Verbose now 0} {ok 0x0}
    {VHSADC_Verbose now 1} {Called Vhsadac16_Verbose} {ok 0x0}
    {Vhsadac16_ReadFpgaReg board 0 0x88 returned 0x5f5e100} {ok 0x5f5e100}
    {Vhsadac16_WriteFpgaReg board 0 0x44 data=0x5 returned 0x5} {ok 0x5}
    {Vhsadac16_Sdram_read board 0 0x4 0x8 returned 0x8} {ok  0x0 0x0}
    {Vhsadac16_Sdram_Write board 0 0x4 0x4 returned 0x4} {ok 0x0}
    {Vhsadac16_Sdram_Frequency board 0 returned 0x5f5e100} {ok 0x5f5e100}
    {Vhsadac16_GetCpldRegs returned 0x0} {ok 0x44 0x4f 0x56 0x2 0x1 0x82}
    {Programming ADC clock of board 0 to 50 MHz} {Programmed ADC clock of board 0 to 50 MHz (1)}
    {VHSADC_SetProgrammableCLKFrequency board 0 returned 0x1} {ok 0x1}
    {VHSADC_Verbose now 0} {ok 0x0}
}

finish
