# The AsicbusQuil package from tclsh on simulated I2C buses (and on a plain
# file through the device back end): the bus and address of "-c", the
# register transfers, the device opened and closed by every command, the
# checks of the options (which open nothing), and the failures.
#
#   tclsh8.6 asicbusquil_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib AsicbusQuil]
set env(PLOSK_I2CDEV) simulated

check_load AsicbusQuil $libfile "AsicbusQuil package 1.0" {AsicbusQuil_Get AsicbusQuil_Set AsicbusQuil_Verbose} Asicbusquil

set sim [devsim_folder main {i2cdev {
    register 1 0x52 3 0x5a
    register 0 0x50 0 0x11
}}]
load $libfile Asicbusquil
foreach {what script answer} {
    "get: bus 1, ASIC 0x52"    {AsicbusQuil_Get -c 0x0152 -a 3}           "1 0x5a"
    "get: defaults"            {AsicbusQuil_Get}                          "1 0x11"
    "get: -l 4 reads one"      {AsicbusQuil_Get -c 0x0152 -a 3 -l 4}      "1 0x5a"
    "set: low 8 bits"          {AsicbusQuil_Set -c 0x0152 -a 4 -v 0x1a5}  0
    "get it back"              {AsicbusQuil_Get /C 0x0152 -A 4}           "1 0xa5"
    "set without -c"           {AsicbusQuil_Set -a 3 -v 1}                0
    "verbose"                  {AsicbusQuil_Verbose 9}                    0
} {
    check $what $script 0 $answer
}
expect_list "the transfers" [journal $sim i2cdev] {
    {open /dev/i2c/1} {slave /dev/i2c/1 0x52 force} {write /dev/i2c/1 0x52 03} {read /dev/i2c/1 0x52 1: 5a} {close /dev/i2c/1}
    {open /dev/i2c/0} {slave /dev/i2c/0 0x50 force} {write /dev/i2c/0 0x50 00} {read /dev/i2c/0 0x50 1: 11} {close /dev/i2c/0}
    {open /dev/i2c/1} {slave /dev/i2c/1 0x52 force} {write /dev/i2c/1 0x52 03} {read /dev/i2c/1 0x52 1: 5a} {close /dev/i2c/1}
    {open /dev/i2c/1} {slave /dev/i2c/1 0x52 force} {write /dev/i2c/1 0x52 04 a5} {close /dev/i2c/1}
    {open /dev/i2c/1} {slave /dev/i2c/1 0x52 force} {write /dev/i2c/1 0x52 04} {read /dev/i2c/1 0x52 1: a5} {close /dev/i2c/1}
    {open /dev/i2c/0} {slave /dev/i2c/0 0x0 force} {write /dev/i2c/0 0x0 03 01} {close /dev/i2c/0}
}

set before [llength [journal $sim i2cdev]]
foreach {what script message} {
    "get: unknown letter"      {AsicbusQuil_Get -x 1}                 "Invalid parameter in XQUILASIC_Get"
    "get takes no value"       {AsicbusQuil_Get -v 1}                 "Invalid parameter in XQUILASIC_Get"
    "set: unknown letter"      {AsicbusQuil_Set -x 1 -v 1}            "Invalid parameter in XQUILASIC_Get"
    "set: no option word"      {AsicbusQuil_Set 5}                    "Invalid parameter in XQUILASIC_Get"
    "set without a value"      {AsicbusQuil_Set -c 0x50 -a 1}         "No data in XQUILASIC_Set"
    "get: dangling option"     {AsicbusQuil_Get -a}                   "Invalid parameter value in XQUILASIC_Get"
    "get: bus beyond 8 bits"   {AsicbusQuil_Get -c 0x10052}           "Invalid parameter value in XQUILASIC_Get"
    "get: register 256"        {AsicbusQuil_Get -a 256}               "Invalid parameter value in XQUILASIC_Get"
    "set: register -1"         {AsicbusQuil_Set -a -1 -v 0}           "Invalid parameter value in XQUILASIC_Set"
} {
    check_error $what $script $message
}
expect_equal "refusals open nothing" [llength [journal $sim i2cdev]] $before

set sim [devsim_folder failures {i2cdev {
    missing 3
    asic 0 0x50
    failread 0 0x50
}}]
set r [run_child {
    load [lindex $argv 0] Asicbusquil
    foreach cmd {{AsicbusQuil_Get -c 0x0300} {AsicbusQuil_Get -c 0x80} {AsicbusQuil_Get -c 0x51}
                 {AsicbusQuil_Get -c 0x50 -a 3} {AsicbusQuil_Set -c 0x51 -a 3 -v 1}} {
        puts "[catch $cmd] $::errorCode"
    }
} $libfile]
expect_list "failures" [lrange [split [dict get $r out] \n] 1 end] {
    {1 {Cannot connect to I2C Master Device /dev/i2c/3}}
    {1 {Cannot set I2C address}}
    {1 {I2C write failed}}
    {1 {XQUILASIC_Get: Unable to read I2C data (0xffffffff 0x3)}}
    {1 {XQUILASIC_Get: Unable to write I2C data (0xffffffff 0x3)}}
}
set lines [journal $sim i2cdev]
expect_equal "every open device closed again" \
    [llength [lsearch -all -regexp $lines {^open [^:]*$}]] [llength [lsearch -all $lines close*]]

# The device back end on a plain file: the slave ioctl is refused.
unset env(PLOSK_I2CDEV)
device_root plain {/dev/i2c/0 ""}
set r [run_child {
    load [lindex $argv 0] Asicbusquil
    puts "[catch AsicbusQuil_Get] $::errorCode"
} $libfile]
expect_equal "device back end: the slave ioctl fails" [lindex [split [dict get $r out] \n] end] \
    {1 {Cannot set I2C address}}

finish
