// The entries of a loaded input plug-in, bound by name as the host binds
// them, for the tests that load input plug-ins.
#pragma once

#include "sort_input_plugin.h"
#include "tape_fixture.h"

namespace tapetest {

struct InputEntries {
  explicit InputEntries(const Plugin& p)
      : init(p.entry<input_handler_init_fn>("input_handler_init")),
        tinit(p.entry<tarquen_translator_init_fn>("tarquen_translator_init")),
        open(p.entry<input_handler_open_fn>("input_handler_open")),
        setpos(p.entry<input_handler_setpos_fn>("input_handler_setpos")),
        read(p.entry<input_handler_read_fn>("input_handler_read")),
        close(p.entry<input_handler_close_fn>("input_handler_close")),
        flush(p.entry<input_handler_flush_fn>("input_handler_flush")),
        command(p.entry<input_handler_command_fn>("input_handler_command")),
        translate(p.entry<tarquen_translator_fn>("tarquen_translator")) {}
  input_handler_init_fn init;
  tarquen_translator_init_fn tinit;
  input_handler_open_fn open;
  input_handler_setpos_fn setpos;
  input_handler_read_fn read;
  input_handler_close_fn close;
  input_handler_flush_fn flush;
  input_handler_command_fn command;
  tarquen_translator_fn translate;
};

}  // namespace tapetest
