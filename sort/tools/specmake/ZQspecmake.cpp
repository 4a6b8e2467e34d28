// ZQspecmake: creates the spectra of a sort's spectrum list ("specinfo" on
// standard input) that do not exist yet in the spectrum directory, and
// checks the ones that do.
//
//   ZQspecmake [-d<dir>] [-newsetup] [-nodisc] [-sas<server>]
//
// -d: the spectrum directory (default PWD); -newsetup: existing spectra of
// the list are deleted and made anew (and, on the server "sort", its store
// is reset first); -nodisc: spectra with a disc-update field leave out;
// -sas: the spectrum server, reached through the experiment of
// EXPERIMENTDIR.  Exit status 0, 8 on errors, 1 for a list in the old
// format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "qx.h"
#include "plosk_cli.h"
#include "qxtool.h"
#include "specinfo_line.h"

namespace {

using specmake::SpecinfoLine;

constexpr const char* kVersion = "3.3";
// The limit counts kept entries only and is tested before an entry is added: 32768 entries fit,
// and the next one ends the run before any spectrum of the list is deleted or created.
constexpr size_t kSpectable = 32768;
constexpr const char* kTitle = "TARQUEN sort spectrum";

// One kept line of the list. `exists` starts false and is set only by the directory scan, for a
// spectrum that is present and matches; the creation loop passes over such entries.
struct Entry {
  SpecinfoLine line;
  int dimensions;
  bool exists = false;
};

int trace = 0;

// Callers depend on this not returning: the cases of the parse switch have no break after it, and
// code following a failed check uses the checked values without testing them again.
[[noreturn]] void fail(int status = 8) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

// Printed through "%s", so a percent sign in the library's text is not taken as a format. Ending
// the program is left to the caller.
void error_text() { fprintf(stderr, "%s", sorttools::QXinquireError().c_str()); }

// Whether the existing spectrum differs from the entry.
bool spectra_different(const std::string& full, const Entry& e) {
  // Three elements suffice because a dimension outside 1 to 3 ends the program before any axis is
  // compared.
  int dimension = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0;
  if (QXinquireSpectrum(full.c_str(), &dimension, bases, ranges, &layout, &type) != 0) {
    fprintf(stderr, "unable to inquire spectrum: %s\n", full.c_str());
    error_text();
    fail();
  }
  // The type is checked before it goes to bytes_of_qx_type, so that function only sees 0 to 6 from
  // here.
  if (type > 6 || type < 0) {
    fprintf(stderr, "unknown spectrum type: %d\n", type);
    fail();
  }
  if (dimension < 1 || dimension > 3) {
    fprintf(stderr, "unknown spectrum dimension: %d\n", dimension);
    fail();
  }
  // The list gives a precision in bytes, not a library type, so number formats are compared by
  // width alone. Two types of the same width count as equal.
  if (dimension != e.dimensions || specmake::bytes_of_qx_type(type) != e.line.precision) return true;
  const SpecinfoLine& l = e.line;
  // Only the axes the spectrum has are compared; what the list holds for unused axes does not
  // matter. For example, a 2-D spectrum with ranges 1024 and 512 against a line with 1024 and 256
  // differs at ranges[1], whatever base2 and range2 say.
  if (dimension == 3 && (bases[2] != l.bases[2] || ranges[2] != l.ranges[2])) return true;
  if (dimension >= 2 && (bases[1] != l.bases[1] || ranges[1] != l.ranges[1])) return true;
  return bases[0] != l.bases[0] || ranges[0] != l.ranges[0];
}

// The server's report only when it has one: "OK" is a server with nothing
// to say, and the failure is the library's own (its text follows).
void create_failed(const std::string& full) {
  // Starts empty, so that nothing is printed if the call puts no report there; its return value is
  // not used.
  char report[QX_MAX_NAME] = "";
  QXspectrumErrorReport(full.c_str(), report);
  if (report[0] != '\0' && strcmp(report, "OK") != 0) fprintf(stderr, "QXspectrumErrorReport: %s\n", report);
  fprintf(stderr, "unable to create spectrum: %s\n", full.c_str());
  error_text();
  fail();
}

constexpr const char* kUsage =
    "usage: ZQspecmake [-d<dir>] [-newsetup] [-nodisc] [-sas<server>] < specinfo\n"
    "  -d<dir>       the spectrum directory (default: PWD)\n"
    "  -newsetup     delete the list's existing spectra and make them anew\n"
    "  -nodisc       leave out the spectra with a disc-update field\n"
    "  -sas<server>  the spectrum server (the experiment of EXPERIMENTDIR); -sassort: Pellorin\n"
    "The spectrum list comes on standard input: name type precision space disc-update\n"
    "base0 range0 base1 range1 base2 range2, one spectrum a line.\n";

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  sorttools::check_prefix_options(argc, argv, {"-d", "-newsetup", "-nodisc", "-sas"});
  printf("ZQsort spectrum creation version %s ...\n", kVersion);
  fflush(stdout);
  trace = sorttools::trace_from_env("TRACE");
  if (trace >= 1) fprintf(stderr, "setting trace=%d\n", trace);

  const char* dir = nullptr;
  const char* server = nullptr;
  bool newsetup = false, nodisc = false;
  // Each option is matched by its prefix and the rest of the argument is its value, so "-sassort"
  // gives the server "sort". When an option is repeated the last value holds. `dir` and `server`
  // point into argv, which lasts for the whole run.
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-d", 2) == 0) dir = argv[i] + 2;
    if (strncmp(argv[i], "-newsetup", 9) == 0) newsetup = true;
    if (strncmp(argv[i], "-nodisc", 7) == 0) nodisc = true;
    if (strncmp(argv[i], "-sas", 4) == 0) server = argv[i] + 4;
  }
  if (!dir) dir = getenv("PWD");
  if (!dir) {
    fprintf(stderr, "\a>>>error: unable to determine current directory\n");
    fail();
  }
  // The closing slash lets a spectrum name be appended directly. With -sassort -dabc the path is
  // "/sort/abc/"; without a server it is "abc/".
  const std::string specpath = server ? "/" + std::string(server) + "/" + dir + "/" : std::string(dir) + "/";
  if (trace >= 1) fprintf(stderr, "Setting specpath to '%s'\n", specpath.c_str());
  // This one server is treated differently in three places: the reset before the scan, the skipped
  // zero and title writes, and the CreateAll at the end.
  const bool sort_server = server && strcmp(server, "sort") == 0;

  // The connection has to stand before the first QX call below, because with a server every path
  // begins with the server's name.
  if (server) {
    std::string exp;
    if (!sorttools::named_experiment_directory(&exp)) fail();
    if (trace >= 1) fprintf(stderr, "setting experiment path to %s\n", exp.c_str());
    if (!sorttools::connect_experiment(exp, sorttools::capability_file(), 0)) fail();
  }

  if (trace >= 1) fprintf(stderr, "testing if Pellorin reset required...\n");
  // The reset comes before the directory scan, so the scan sees the directory as the reset left
  // it.
  if (sort_server && newsetup) {
    if (trace >= 1) {
      printf("ZQspecmake: SHM Reset: /%s\n", server);
      fflush(stdout);
    }
    // "DeleteAll" is a request in the form of a spectrum name: it goes through the ordinary delete
    // call under the same path.
    const std::string all = specpath + "DeleteAll";
    if (trace >= 2) fprintf(stderr, "QXdeleteSpectrum(%s)\n", all.c_str());
    if (QXdeleteSpectrum(all.c_str()) < 0) {
      fprintf(stderr, "Unable to reset Pellorin, error %x\n", QXerrno);
      error_text();
      fail();
    }
  }

  // The table, and the first entry of each name for the directory scan.
  if (trace >= 1) fprintf(stderr, "reading in spectrum table info...\n");
  plosk::cli::note_terminal_input("the spectrum list (specinfo lines)");
  std::vector<Entry> spectra;
  // Holds indices into `spectra`, not pointers, because the vector may move its entries as it
  // grows.
  std::unordered_map<std::string, size_t> requested;
  // getline allocates this buffer and enlarges it as needed; it is reused for each line and freed
  // once after the loop.
  char* text = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&text, &capacity, stdin)) >= 0) {
    SpecinfoLine l;
    switch (specmake::parse_specinfo_line(text, &l)) {
      case specmake::LineKind::Good:
        break;
      case specmake::LineKind::Blank:
        continue;
      case specmake::LineKind::OldFormat:
        fprintf(stderr, ">>>error: cannot create spectra: old specinfo format\n");
        fprintf(stderr, ">>>       ....recompile sortfile to recreate spectra\n");
        fail(1);
      case specmake::LineKind::NameTooLong:
        // The name is printed from the raw line, up to the first blank, tab or newline, so the
        // message does not depend on what the parser stored in `l`.
        fprintf(stderr, ">>>error: spectrum name longer than %zu characters: %.*s\n", specmake::kMaxNameChars,
                static_cast<int>(strcspn(text, " \t\n")), text);
        fail();
      case specmake::LineKind::Bad:
        fprintf(stderr, "***sort bug: incorrect number of parameters\n");
        fail();
    }
    if (trace >= 2)
      fprintf(stderr, "$%.*s$ %d %d %d %d %d %d %d %d %d %d\n", 35, l.name.c_str(), l.type, l.precision, l.space,
              l.disc, l.bases[0], l.ranges[0], l.bases[1], l.ranges[1], l.bases[2], l.ranges[2]);
    // A negative range or space is no size: refused with the line, before
    // anything is made.
    if (l.space < 0) {
      fprintf(stderr, ">>>error: spectrum %s: space %d is not a size\n", l.name.c_str(), l.space);
      fail();
    }
    // All three axes are checked, even those the entry does not use: a 1-D line with range2 of -1
    // is refused. Zero passes.
    for (int d = 0; d < 3; ++d) {
      if (l.ranges[d] < 0) {
        fprintf(stderr, ">>>error: spectrum %s: range%d %d is not a number of channels\n", l.name.c_str(), d,
                l.ranges[d]);
        fail();
      }
    }
    // Comes after the checks, so a line left out must still be well formed. It is not entered in
    // `requested`, so by itself it causes no check or deletion of an existing spectrum of that
    // name.
    if (nodisc && l.disc != 0) continue;
    if (spectra.size() == kSpectable) {
      fprintf(stderr, ">>>error: more than %zu spectra in the list\n", kSpectable);
      fail();
    }
    // Must come before push_back: the present size is the index the new entry will get. emplace
    // leaves an earlier entry of the same name in place.
    requested.emplace(l.name, spectra.size());
    // Taken before the move: the braces below are evaluated from left to right, so asking `l`
    // there would read an object already moved from.
    const int dims = l.dimensions();
    spectra.push_back(Entry{std::move(l), dims});
  }
  free(text);

  // The directory's existing spectra of the table.
  char name[QX_MAX_NAME] = "";
  if (trace >= 2) fprintf(stderr, "QXinquireDirectory(%s,..):\n", specpath.c_str());
  int kind = QXinquireDirectory(specpath.c_str(), name);
  if (kind == -1) {
    fprintf(stderr, ">>>error: unable to access spectrum directory: %s\n", specpath.c_str());
    fail();
  }
  // If the first call already gives QX_NO_MORE the loop does not run, and every entry counts as
  // not existing.
  while (kind != QX_NO_MORE) {
    if (trace >= 2) fprintf(stderr, "inquire %s = type %d\n", name, kind);
    if (kind == QX_SPECTRUM) {
      if (trace >= 2) fprintf(stderr, "[spectrum_requested: %s]\n", name);
      const auto found = requested.find(name);
      // Spectra in the directory that the list does not name are neither checked nor deleted.
      if (found != requested.end()) {
        Entry& e = spectra[found->second];
        const std::string full = specpath + name;
        // After the deletion `exists` stays false, and that is what makes the creation loop build
        // the spectrum anew.
        if (newsetup) {
          if (trace >= 2) fprintf(stderr, "QXdeleteSpectrum(%s)\n", full.c_str());
          if (QXdeleteSpectrum(full.c_str()) == -1) {
            fprintf(stderr, "unable to delete old spectrum: %s\n", full.c_str());
            fail();
          }
        } else if (spectra_different(full, e)) {
          fprintf(stderr, ">>>error: spectrum %s already exists but is of different size\n", name);
          fail();
        } else {
          e.exists = true;
        }
      }
    } else if (kind != QX_DIRECTORY && kind != QX_OTHER) {
      // Directories and other files of a local directory are not spectra.
      fprintf(stderr, ">>>error: Unexpected filetype found: %s\n", name);
      fail();
    }
    if (trace >= 2) fprintf(stderr, "QXinquireDirectoryMore():\n");
    // Cleared so that the previous name cannot be taken for the next one if the call stores none.
    name[0] = '\0';
    kind = QXinquireDirectoryMore(name);
    if (trace >= 2) {
      if (kind == QX_NO_MORE)
        fprintf(stderr, "QXinquireDirectoryMore(): End %d\n", kind);
      else
        fprintf(stderr, "QXinquireDirectoryMore(): %d\n", kind);
    }
  }

  if (trace >= 1) {
    fprintf(stderr, "create spectra (zero row...)\n");
    fprintf(stderr, "create spectra (loop...)\n");
  }
  // Static storage is zero-filled and keeps the array off the stack. The writes below ask for one
  // channel on each axis.
  static const int zero[8192] = {};
  for (Entry& e : spectra) {
    const SpecinfoLine& l = e.line;
    const std::string full = specpath + l.name;
    if (trace >= 1) fprintf(stderr, "checking %s exists...\n", l.name.c_str());
    if (e.exists) continue;
    if (trace >= 1) fprintf(stderr, "%s does not exist, creating...\n", l.name.c_str());
    const int type = specmake::qx_type_of_precision(l.precision);
    // l.type chooses the shape (0 is 1-D, 1 is 2-D, 3 and 4 are 3-D), while `type` is the number
    // format derived from the precision.
    switch (l.type) {
      case 0:
        if (trace >= 2)
          fprintf(stderr, "QXcreate1dSpectrum(\"%s\",%d,%d,%d,%d)\n", full.c_str(), l.bases[0], l.ranges[0], 0, type);
        if (QXcreate1dSpectrum(full.c_str(), l.bases[0], l.ranges[0], 0, type) < 0) create_failed(full);
        break;
      case 1:
        if (trace >= 2)
          fprintf(stderr, "QXcreate2dSpectrum(\"%s\",%d,%d,%d,%d,%d,%d)\n", full.c_str(), l.bases[0], l.ranges[0],
                  l.bases[1], l.ranges[1], 0, type);
        if (QXcreate2dSpectrum(full.c_str(), l.bases[0], l.ranges[0], l.bases[1], l.ranges[1], 0, type) < 0)
          create_failed(full);
        break;
      case 3:
      case 4:
        // A failed 3-D create is an error like the others: the sort would
        // run without the spectrum.
        if (QXcreateSpectrum(full.c_str(), 3, l.bases, l.ranges, 0, type) < 0) create_failed(full);
        break;
      default:
        // This continues the for loop, not just the switch: an entry of any other type is passed
        // over without a message, and nothing is written for it.
        continue;
    }
    // On the server "sort" the zero channel and the title are not written; CreateAll follows once
    // the loop has gone through all entries.
    if (sort_server) continue;
    int r = 0;
    switch (l.type) {
      case 0:
        if (trace >= 2) fprintf(stderr, "QXwrite1dSpectrum(\"%s\")\n", full.c_str());
        r = QXwrite1dSpectrum(full.c_str(), l.bases[0], 1, zero, type);
        break;
      case 1:
        if (trace >= 2) fprintf(stderr, "QXwrite2dSpectrum(\"%s\")\n", full.c_str());
        r = QXwrite2dSpectrum(full.c_str(), l.bases[0], 1, l.bases[1], 1, zero, type);
        break;
      // Only types 3 and 4 get here, since the first switch has already passed over the others.
      // `ones` asks for a single channel at the three bases.
      default: {
        static const int ones[3] = {1, 1, 1};
        if (trace >= 2) fprintf(stderr, "QXwriteSpectrum(\"%s\")\n", full.c_str());
        r = QXwriteSpectrum(full.c_str(), 3, l.bases, ones, zero, type);
        break;
      }
    }
    if (r < 0) {
      error_text();
      fail();
    }
    if (trace >= 2) fprintf(stderr, "QXwriteInformation(\"%s\",1,\"%s\")\n", full.c_str(), kTitle);
    if (QXwriteInformation(full.c_str(), 1, kTitle) < 0) {
      error_text();
      fail();
    }
  }

  // Comes after the loop so that all single creates have been made. It is also sent when every
  // spectrum existed already.
  if (sort_server) {
    const std::string all = specpath + "CreateAll";
    if (trace >= 1) {
      printf("ZQspecmake: CreateAll %s\n", all.c_str());
      fflush(stdout);
    }
    // Like DeleteAll, a request given as a name, here with no dimensions and no arrays. Any result
    // other than 0 is a failure, whereas the creates above fail only below 0.
    if (QXcreateSpectrum(all.c_str(), 0, nullptr, nullptr, 0, 0) != 0) {
      fprintf(stderr, "Unable to create Pellorin segments, error %x\n", QXerrno);
      error_text();
      fail();
    }
  }
  fflush(stdout);
  return 0;
}
