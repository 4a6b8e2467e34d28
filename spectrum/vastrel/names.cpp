// Name listing of the server: the spectra of its list in list order, a
// page at a time, optionally filtered by a wildcard pattern.  The cookje of
// an entry is the spectrum's position in the list, counted from 1.
#include <cstring>

#include "sas_listing.h"
#include "sas_match.h"
#include "vastrel.h"

namespace {

// The spectra of the list from a position on, those that match the path
// when it is a pattern.  The position counts every spectrum walked past,
// matching or not.
class SpectrumNames final : public sasproto::ListingSource {
 public:
  SpectrumNames(const char* path, SPEC_LIST_ENTRY* first, uint32_t position)
      : path_(path), pattern_(sasproto::is_listing_pattern(path)), entry_(first), position_(position) {}

  bool next(RDN_LIST* e) override {
    for (; entry_; entry_ = entry_->next, ++position_) {
      if (pattern_) {
        if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("SAS: sasPatternMatch %s with %s\n", path_, entry_->name);
        const bool matched = sasPatternMatch(path_, entry_->name) == 0;
        if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage(matched ? "SAS: pattern matched.\n" : "SAS: pattern NOT matched.\n");
        if (!matched) continue;
      }
      e->name = entry_->name;
      e->type = SAS_SPECTRUM;
      e->cookje = position_ + 1;
      return true;
    }
    return false;
  }

  void sent() override {
    entry_ = entry_->next;
    ++position_;
  }

  // Spectra walked past: where the next page starts.
  uint32_t position() const { return position_; }

 private:
  const char* path_;
  bool pattern_;
  SPEC_LIST_ENTRY* entry_;
  uint32_t position_;
};

}  // namespace

extern "C" int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie) {
  if (!path) path = "";
  SASerrno = 0;
  *end = FALSE;
  if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("SAS: read names from cookie = %u\n", cookie);
  SPEC_LIST_ENTRY* head = sasGetSpecList();
  if (!head) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, path, "", "Cannot find list of spectra");
    return -1;
  }
  // The entry at position cookie + 1; the walk then goes on from there.
  SPEC_LIST_ENTRY* e = sasSpecListEntryAt(cookie);
  SpectrumNames source(path, e, cookie);
  const sasproto::ListingPage page =
      sasproto::fill_listing(buffer, SAS_LISTING_ENTRIES, count, sasproto::kMemServerCharge, source);
  if (page.too_small()) {
    sasFail(SAS_COUNT_TOO_SMALL, SAS_SEV_WARNING, path, "", "Count too small");
    return -1;
  }
  *end = page.end ? TRUE : FALSE;
  if (sasDebug & SAS_DEBUG_LISTING) sasDebugMessage("SAS: read names returning cookie = %u\n", source.position());
  return 0;
}
