// ZQspeccopy's run: options, experiment, the spectrum list, the store's
// objects found through the first listed spectrum, the disc directory, and
// the copy of every listed spectrum.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plosk_cli.h"
#include "qx.h"
#include "shm_client.h"
#include "speccopy.h"

namespace speccopy {

namespace {

// Set once by speccopy_main and handed on to the helpers outside this namespace. Any nonzero value
// prints the steps, 2 or more also prints each entry.
int trace = 0;
// Kept apart from errno because the progress lines printed after a failure may change errno before
// speccopy_main reports it.
int connect_errno = 0;  // system error of the last failed connect

void QXinquireError(char* buffer, size_t size) {
  snprintf(buffer, size, ">>>%s (%4X)\n", QXerrorMessage(QXerrno), QXerrno);
}

// Reads QXerrno at the moment of the call, so call it straight after the QX call that failed.
void print_inquire_error() {
  char text[512];
  QXinquireError(text, sizeof text);
  fputs(text, stderr);
}

// Opens a store object and maps `length` bytes of it (read-write, or only
// for reading); none when it cannot be opened, is smaller than that, or
// cannot be mapped.
void* connect_object(const std::string& name, uint32_t length, bool writable) {
  using plosk::shm::AttachFailure;
  const plosk::shm::Attached a = plosk::shm::attach_object(name, length, writable);
  if (a.address) return a.address;
  switch (a.failure) {
    case AttachFailure::kMap:
      printf("Connect: Unable to mmap memory %s (%s)\n", name.c_str(), strerror(a.error));
      connect_errno = a.error;
      break;
    case AttachFailure::kTooSmall:
      // Mapping past the object's end would fault on the first access.
      printf("Unable to connect to memory %s (%s)\n", name.c_str(), plosk::shm::refusal_text(a.failure));
      // A size refusal is no failed system call, so EINVAL gives the caller's strerror something
      // to print.
      connect_errno = EINVAL;
      break;
    default:
      printf("Unable to connect to memory %s (%s)\n", name.c_str(), strerror(a.error));
      connect_errno = a.error;
  }
  // Reached from all three failure cases, so this line also follows an object that was found but
  // was too small or could not be mapped.
  printf("Connect: Couldn't find shared memory for %s\n", name.c_str());
  return nullptr;
}

// A store object of entry `key` ("User" or "Spectrum" in the progress
// lines).
void* connect_segment(const char* prefix, const char* kind, int key, uint32_t length, bool writable) {
  // The key goes into the object's name in decimal: key 26 ends the name in "26", while the trace
  // line shows @1a and the attach error 0000001a.
  const std::string name = prefix + std::to_string(key);
  printf("Connect %s shm segment %s key %d length %d\n", kind, name.c_str(), key, static_cast<int>(length));
  void* p = connect_object(name, length, writable);
  printf("Connect %s shm segment addr %p\n", kind, p);
  return p;
}

// The records are only read (the server alone may write them); the counts
// are copied in both directions.
void* connect_user_segment(int key, uint32_t length) {
  return connect_segment(plosk::shm::kUserPrefix, "User", key, length, false);
}

// The mapping is read-write even for -w, which only reads the counts; the direction is not passed
// down here.
void* connect_spectrum_segment(int key, uint32_t length) {
  return connect_segment(plosk::shm::kSpectraPrefix, "Spectrum", key, length, true);
}

}  // namespace

// The QX spectrum path is set twice, and QXinquireAddress answers for the current one: the store's
// address word after step 7, an offset in the disc file after step 13. Keep those steps and the
// inquiries that depend on them in this order. Mappings are left to the end of the process.
int speccopy_main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQspeccopy <specfile -p specpath -d disc-server -s shm-server -r (read-disc) "
                    "-w (write-disc) -n(ewsetup)\n"
                    "Copies the counts of the sort's spectrum list (specinfo on standard input) between\n"
                    "the shared-memory store and the disc files: -r from disc, -w to disc (one of them).\n");
  // Line buffering keeps the progress lines in step with the messages on stderr when stdout goes
  // to a pipe or a log.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // 1. Trace.
  trace = trace_level(getenv("TRACE"));
  if (trace != 0) {
    printf("ZQspeccopy: Setting trace=%d\n", trace);
    printf("ZQsort speccopy version %s ...\n", kVersion);
  }
  if (argc < 2) plosk::cli::refuse(kFailed, "no options (-r or -w)");

  // 2. Options.
  Options opt;
  int status = kDone;
  // False comes back for -v, with status 8, so asking for the version does not count as success.
  if (!parse_options(argc, argv, &opt, &status)) return status;

  // 3. Directory.
  std::string directory;
  // A bare -p counts as given: the path is empty, PWD is not consulted, and the home directory is
  // used below.
  if (opt.have_path) {
    directory = opt.path;
  } else if (const char* pwd = getenv("PWD")) {
    directory = pwd;
  } else {
    fputs("\a>>>error: unable to set spectrum path\n", stderr);
    return kFailed;
  }
  if (directory.empty() || directory[0] != '/') {
    // getpwuid can return null without setting errno when the user has no entry; clearing it first
    // lets ENOENT be reported instead of a stale error.
    errno = 0;
    const struct passwd* pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir) {
      report_errno("User name read error", errno ? errno : ENOENT);
      return kFailed;
    }
    directory = absolute_directory(directory, pw->pw_dir);
  }

  // 4. Paths.
  const std::string discpath = disc_path(opt, directory);
  // With directory /data/a, -ssort and no -d, this is /sort//data/a and discpath is /data/a.
  const std::string shmpath = shm_path(opt, directory);

  // 5. Experiment.
  const char* expdir = getenv("EXPERIMENTDIR");
  if (!expdir) {
    QXerrno = 0x1001A;
    fprintf(stderr, "\a>>>error @%4X: can't access experiment directory\n", QXerrno);
    fprintf(stderr, "\a>>>experiment directory = %s\n", "");
    return kFailed;
  }
  if (trace != 0) printf("ZQspeccopy: Setting experiment path to %s\n", expdir);
  if (QXsetExperimentPath(expdir) == -1) {
    fprintf(stderr, "\a>>>error @%4X: can't set experiment path\n", QXerrno);
    return kFailed;
  }
  const char* caps = getenv("CAPABILITIES");
  if (QXconnectExperiment(caps ? caps : "capabilities") == -1) {
    fprintf(stderr, "\a>>>error @%4X: can't connect to experiment\n", QXerrno);
    return kFailed;
  }

  // 6. The spectrum list.
  std::vector<SpecEntry> list;
  // The whole list is parsed before the store is touched, so one bad line ends the run with
  // nothing copied.
  status = read_specinfo(stdin, trace, &list);
  if (status != kDone) return status;

  // 7. The store's address word, from the first entry the store knows.
  if (trace != 0) printf("ZQspeccopy: Setting shared-memory spectrum path to $%s$:\n", shmpath.c_str());
  if (QXsetSpectrumPath(shmpath.c_str()) < 0) {
    fprintf(stderr, "\a>>>error @%4X: unable to set spectrum path %s\n", QXerrno, shmpath.c_str());
    return kFailed;
  }
  // These separate two outcomes: no qualifying entry is success with nothing to do, while
  // qualifying entries that the store does not know at all give status 8.
  bool any = false, found = false;
  uint32_t word = 0;
  for (const SpecEntry& e : list) {
    if (!qualifies(e, opt.memonly)) continue;
    any = true;
    if (trace >= 2) printf("ZQspeccopy: inquire address for %s\n", e.name);
    int w = 0;
    if (QXinquireAddress(e.name, &w) == -1) {
      // This one is missing from the store; the others may still be saved.
      print_inquire_error();
      continue;
    }
    // One answer is enough, since the word is used only for the key and size of the user object,
    // not for this entry's own area.
    word = static_cast<uint32_t>(w);
    if (trace >= 2) printf("ZQspeccopy: sysShmid = @%x\n", plosk::shm::address_key(word));
    found = true;
    break;
  }
  if (!any) {
    puts("ZQspeccopy: No shm spectrum defined ...");
    return kDone;
  }
  if (!found) return kFailed;

  // 8. The user object.
  const int key = plosk::shm::address_key(word);
  const uint32_t userlen = plosk::shm::address_size(word);
  auto* user = static_cast<uint8_t*>(connect_user_segment(key, userlen));
  printf("connect_user_segment %p ...\n", static_cast<void*>(user));
  if (!user) {
    const int err = connect_errno;
    fprintf(stderr, "Base shared memory segment attach: sysShmid %08x errno [%d]: %s\n", key, err, strerror(err));
    return kFailed;
  }
  // Must stay ahead of the copies below, which would otherwise read past a short mapping.
  if (userlen < sizeof(SHM_HDR_DESC) + sizeof(SHM_SEG_DESC)) {
    fprintf(stderr, ">>>error: store user object of %u bytes holds no records\n", userlen);
    return kFailed;
  }

  // 9. Store version.
  SHM_HDR_DESC header;
  memcpy(&header, user, sizeof header);
  // Only a message: store_records picks the record layout itself from the version in the header.
  if (header.version < 0x402) puts("Adjusting Pellorin pointer for pre4.2 version");
  SHM_SEG_DESC segment;
  memcpy(&segment, user + offsetof(plosk::shm::UserObject, segment), sizeof segment);

  // 10. Pair the entries with the store's records by name.
  const std::vector<StoreRecord> records = store_records(user, userlen);
  uint64_t extent = 0;
  // The results are indexes into records, in list order, so neither vector may be reordered before
  // step 12 has used them.
  const std::vector<int> paired = pair_entries(&list, opt.memonly, records, &extent);
  // The sum is 64 bits wide but the mapping length is 32: an extent of 0x100000010 would be cut to
  // 16 bytes, leaving the addresses of step 12 outside the mapping.
  if (extent > 0xFFFFFFFFu) {
    fputs(">>>error: store areas lie beyond 4 GiB\n", stderr);
    return kFailed;
  }

  // 11. The spectra object.
  uint8_t* spectra = nullptr;
  // With nothing paired the extent is 0 and spectra stays null; step 14 then reports each
  // qualifying entry as missing.
  if (extent > 0) {
    spectra = static_cast<uint8_t*>(connect_spectrum_segment(segment.shmkey, static_cast<uint32_t>(extent)));
    if (!spectra) return kFailed;
  }

  // 12. Addresses.
  for (size_t i = 0; i < list.size(); ++i) {
    if (paired[i] < 0 || !spectra) continue;
    // An area at offset 4096 with a lead of 512 has its counts at 4608. The mapping covers them
    // because extent is the furthest end of the paired areas.
    list[i].address = spectra + records[static_cast<size_t>(paired[i])].offset + list[i].lead;
    if (trace >= 2)
      printf("ZQspeccopy: Shared-memory spectrum %s = %p\n", list[i].name, static_cast<void*>(list[i].address));
  }

  // 13. The disc directory.
  if (trace != 0) printf("ZQspeccopy: Setting spectrum path to $%s$:\n", discpath.c_str());
  if (QXsetSpectrumPath(discpath.c_str()) < 0) {
    fprintf(stderr, "\a>>>error @%4X: unable to set spectrum path %s\n", QXerrno, discpath.c_str());
    return kFailed;
  }
  char entry[QX_MAX_NAME] = {};
  if (trace >= 2) printf("ZQspeccopy: QXinquireDirectory(%s):\n", discpath.c_str());
  int type = QXinquireDirectory("", entry);
  if (type == -1) {
    fprintf(stderr, ">>>error: unable to access spectrum directory: %s\n", discpath.c_str());
    return kFailed;
  }
  while (type != QX_NO_MORE) {
    if (trace >= 2) printf("ZQspeccopy: ... inquire %s = type %d\n", entry, type);
    if (type == QX_SPECTRUM) {
      // Files not in the list are ignored. A name listed twice marks only its first entry; the
      // second keeps ondisc 0 and is reported as missing.
      const int i = spectrum_requested(list, entry, trace);
      if (i >= 0) list[static_cast<size_t>(i)].ondisc = type;
    } else if (type != QX_DIRECTORY && type != QX_OTHER) {
      fprintf(stderr, ">>>error: Unexpected filetype found: %s\n", entry);
      return kFailed;
    }
    if (trace >= 2) puts("ZQspeccopy: QXinquireDirectoryMore():");
    type = QXinquireDirectoryMore(entry);
  }

  // 14. Copy.
  if (trace != 0) puts("ZQspeccopy: Copy spectra ...");
  bool failed = false;
  for (SpecEntry& e : list) {
    if (!qualifies(e, opt.memonly)) continue;
    // Both sides are needed even when zeroing, which opens no file. A missing one costs the exit
    // status but not the remaining spectra.
    if (!e.address || !e.ondisc) {
      fprintf(stderr, "Spectrum %s does not exist ...\n", e.name);
      failed = true;
      continue;
    }
    // The copy still goes ahead with the smaller size: 8192 bytes listed against 6000 stored
    // copies 6000 and ends in status 8.
    if (e.mismatch) {
      fprintf(stderr, ">>>error: spectrum %s: %u bytes in the list, %u in the store; %u copied\n", e.name, e.space,
              e.stored, e.length);
      failed = true;
    }
    int offset = 0;
    // The path is now the disc one, so this gives where the counts start in the file. A failure
    // ends the run, with earlier entries already copied.
    if (QXinquireAddress(e.name, &offset) == -1) {
      if (trace >= 2) printf("ZQspeccopy: InquireAddress %s offset %d\n", e.name, offset);
      print_inquire_error();
      return kFailed;
    }
    if (trace >= 2) printf("ZQspeccopy: ... disc offset of %s  = @%x\n", e.name, offset);
    const std::string file = directory + "/" + e.name;

    if (opt.direction == 0 && opt.newsetup) {
      // Clears the counts alone; the lead bytes ahead of them in the store's area stay as they
      // are.
      memset(e.address, 0, e.length);
      continue;
    }
    // Without O_CREAT or O_TRUNC the file must already exist, and what lies before the counts is
    // kept.
    const int fd = open(file.c_str(), (opt.direction == 1 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
      report_errno("Spectrum " + file + ": File open:", errno);
      return kFailed;
    }
    // A negative offset would turn into a huge one in the unsigned casts below.
    if (offset < 0) {
      report_errno("Spectrum " + file + ": File seek:", EINVAL);
      close(fd);
      return kFailed;
    }
    const bool ok = opt.direction == 1 ? write_disc(fd, file, static_cast<uint64_t>(offset), e.address, e.length)
                                       : read_disc(fd, file, static_cast<uint64_t>(offset), e.address, e.length);
    if (!ok) failed = true;
    // A delayed write error may show up only at close, so it counts when saving; after a read the
    // counts are already in memory.
    if (close(fd) != 0 && opt.direction == 1) {
      report_errno("Spectrum " + file + ": File close:", errno);
      failed = true;
    }
  }
  return failed ? kFailed : kDone;
}

}  // namespace speccopy
