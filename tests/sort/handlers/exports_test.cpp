// The functions and globals each handler process exports to the plug-ins
// and the user code it loads: they bind them by name, so every one must be
// in the program's dynamic symbol table (nm -D as the independent reader).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// The names of the program's dynamic symbols that are defined (`defined`)
// or only referenced.
std::set<std::string> dynamic_symbols(const std::string& program, bool defined) {
  // -D reads the dynamic table, the one a loaded object's references are bound against. A function
  // that is compiled in but not exported by the link is missing from it, although the ordinary
  // symbol table may list it.
  std::vector<std::string> argv = {"/usr/bin/nm", "-D"};
  argv.push_back(defined ? "--defined-only" : "--undefined-only");
  argv.push_back(plosk::test::bin_path(program));
  const auto r = plosk::test::run(argv);
  // Not fatal: if nm fails, the set comes back empty and the caller reports each name as missing.
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // The name is the last field, both in lines with an address and in undefined ones without. A
    // line with no space is taken whole, because npos + 1 is 0.
    const size_t at = line.rfind(' ');
    std::string name = line.substr(at + 1);
    // Cuts off a symbol version, so name@VERSION and name@@VERSION both become name. Without an
    // '@' the name stays as it is.
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  return names;
}

TEST(HandlerExports, EveryNameAPlugInOrTheUserCodeBinds) {
  // Looked for in all three programs; the table below adds what each one exports on its own.
  const std::vector<std::string> common = {"sort_cntl", "basedir", "sort_message", "print_lines", "byteswap",
                                           "wait_abit", "wait_msecs"};
  // nm prints names undecoded and these are compared as plain text, so a function listed here
  // needs C linkage: a C++ mangled name would not match. A name that new plug-ins or user code
  // bind has to be added here by hand, since nothing derives the lists from the headers.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"ZQsortInput",
       {"input_run_state", "input_handler_type", "input_streams_supported_by_handler", "input_deferred_close",
        "native_handler", "translated_block_hwm", "inbuf", "inptr", "inend", "input_buffer_address", "goodevents",
        "badevents", "goodblocks", "badblocks", "input_goodevents_translated", "input_badevents_translated",
        "input_eof_reached", "input_eof_code", "translator_eof_reached", "input_restart", "input_blocks_read",
        "event_blocklength_set", "input_record_needed", "input_blocks_translated", "input_blocks_translating",
        "wildcard_filename", "discfname",
        "discfd", "cz_compressed", "input_get_next_block", "input_return_block", "discfileopen", "discfileread",
        "discfileclose", "dts_get_bailout_status"}},
      {"ZQsortEvent",
       {"get_block", "put_block", "pass_block", "sort_flush", "flush_hook_add", "rewind_files", "dummy_event_exec",
        "event_initialise_outhwm", "event_flush_buffers", "wait_output_buffers_free", "release_current_input_buffer",
        "buffer_status", "current_runfile_status", "event_sortword_init", "set_event_pause", "event_pause",
        "do_event_pause", "event_close_down", "create_localdata_segment", "matherr", "simples", "simples_addr",
        "groups", "groups_addr", "simples_found", "groups_found", "TSInEvent", "TS", "triggers", "trigger_length",
        "linenumber", "linenumber_file", "maxmemspace", "localdata", "nthgainblock", "all_gains_found",
        "nbadspectra", "trace", "soap_port", "perform_autogain_ptr", "event_exec_ptr", "event_init_ptr",
        "discspecbase_ptr", "discspecblocks_ptr", "autogain_period_ptr", "specnames_ptr", "eventbuf", "eventstart",
        "eventptr", "eventend", "current_stream", "stream", "pass_through", "outbuf1", "outbuf4", "outptr1",
        "outptr4", "outhwm1", "outhwm4", "outend1", "outend4", "nblock1", "nblock4", "out_block_header", "stats",
        "blocks_input", "blocks_output", "events_input", "events_output", "exec_fptr"}},
      {"ZQsortOutput",
       {"output_run_state", "output_handler_type", "output_deferred_close", "discfd", "output_file_open",
        "newrunfile", "newdevice", "revokerunfile", "stream_pid"}},
  };
  for (const auto& [program, names] : table) {
    // nm runs once for each program, and every name is then checked on its own, so one run reports
    // all that are missing.
    const std::set<std::string> exported = dynamic_symbols(program, true);
    for (const std::vector<std::string>* list : {&common, &names})
      for (const std::string& name : *list) EXPECT_EQ(exported.count(name), 1u) << program << " " << name;
  }
  // The gzip output plug-in writes through the zlib the output process
  // links.
  const std::set<std::string> imported = dynamic_symbols("ZQsortOutput", false);
  // Undefined here means that the program takes them from a shared zlib. Linked statically they
  // would be defined in the program itself and absent from this set.
  for (const char* name : {"gzopen", "gzwrite", "gzclose"}) EXPECT_EQ(imported.count(name), 1u) << name;
}

}  // namespace
