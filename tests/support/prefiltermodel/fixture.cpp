/*
 * Turns fixtures into text and back, and reports how two outcomes differ. The reader collects
 * words into a pending block until a block line files it under the section in force; the writer
 * prints the same statements from a Fixture. Both lean on the defaults that Config sets, since the
 * writer leaves out label entries equal to them and the reader starts from them. The comparison
 * walks the fixed lists of counter and spectrum names, so a name absent from those lists is not
 * compared.
 */
#include "fixture.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ebstatspectra.h"
#include "vkngen.h"

namespace prefiltermodel {

namespace {
// Labels 0 to 4096 are valid table indexes, while the 12-bit label field of a word reaches 4095.
constexpr int kLabels = 4097;

// Config starts these at 0 and read_fixture refuses other names, so a new setting has to be added
// here before a fixture can use it.
const char* const setting_names[] = {"prefilter_enable",      "bgo_filter_width",
                                     "bgo_filter_mode",       "bgo_filter_pileup_mode",
                                     "bgo_filter_fold1width", "bgo_filter_fold1mode",
                                     "bgo_filter_fold2width", "bgo_filter_fold2mode",
                                     "fast_slow_delay",       "fill"};

bool known_setting(const std::string& n) {
  for (const char* s : setting_names)
    if (n == s) return true;
  return false;
}
}  // namespace

Config::Config()
    : cluster(kLabels, -1), type(kLabels, 0), fastslow(kLabels, 0), bgo(kLabels, -1), adjust(kLabels, 0), ge(kLabels) {
  for (auto& g : ge) g.fill(-1);
  for (const char* s : setting_names) settings[s] = 0;
}

// A name that is not in the map reads as 0, the same as a setting left at its default.
int Config::get(const std::string& name) const {
  auto it = settings.find(name);
  return it == settings.end() ? 0 : it->second;
}

// The strings have to match the ones the filters count under, because counts are looked up by
// name.
const std::vector<std::string>& counter_names() {
  static const std::vector<std::string> n = {
      "prefilter1_inputblocks_attached",  "prefilter1_inputblocks_freed",    "bgofilter_tokens_incoming",
      "bgofilter_params_incoming",        "bgofilter_params_rejected",       "bgofilter_params_accepted",
      "bgofilter_params_pileup_filtered", "bgofilter_pileup_accepted",       "bgofilter_pileup_rejected",
      "bgofilter_pileup_invalid",         "prefilter2_inputblocks_attached", "prefilter2_inputblocks_freed",
      "fastfilter_tokens_incoming",       "fastfilter_params_incoming",      "fastfilter_params_rejected",
      "fastfilter_params_undefined",      "fastfilter_params_accepted"};
  return n;
}

const std::vector<std::string>& spectrum_names() {
  static const std::vector<std::string> n = {
      "bgofilter.params.incoming",     "bgofilter.params.accepted",  "bgofilter.params.rejected",
      "bgofilter.params.failed",       "bgofilter.params.vetoed",    "bgofilter.params.pileup",
      EB_SPECTRUM_BGO_PILEUP_ACCEPTED, "fastfilter.params.incoming", "fastfilter.params.accepted",
      "fastfilter.params.rejected",    "fastfilter.params.pileup",   "fastfilter.params.undefined"};
  return n;
}

// The top two bits pick the form, and each form prints all 64 bits, so two words have the same
// text just when they are equal. For example 0xC003006400000032 has type 3, label 3, data 0x64 and
// time 0x32 and gives "adc 3 100 50"; with 0xF003 in front, " fail veto" follows.
std::string word_text(uint64_t w) {
  char t[96];
  const unsigned type = static_cast<unsigned>(w >> 62);
  const uint32_t ts = static_cast<uint32_t>(w);
  if (type == 3) {
    const unsigned label = static_cast<unsigned>(w >> 48) & 0xFFF;
    const unsigned data = static_cast<unsigned>(w >> 32) & 0xFFFF;
    std::snprintf(t, sizeof t, "adc %u %u %u%s%s", label, data, ts, (w >> 61) & 1 ? " fail" : "",
                  (w >> 60) & 1 ? " veto" : "");
  } else if (type == 2) {
    std::snprintf(t, sizeof t, "info %u %u %u %u", static_cast<unsigned>(w >> 52) & 0xF,
                  static_cast<unsigned>(w >> 56) & 0x3F, static_cast<unsigned>(w >> 32) & 0xFFFFF, ts);
  } else {
    std::snprintf(t, sizeof t, "0x%016" PRIx64, w);
  }
  return t;
}

bool read_fixture(const std::string& path, Fixture& f, std::string& error) {
  // f is emptied first and filled as the lines are read, so after a failure it holds what came
  // before the bad spot.
  f = Fixture{};
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  enum { NONE, INPUT, OUTPUT } section = NONE;
  std::vector<uint64_t> block;
  std::string line;
  int lineno = 0;
  // Returns false so that a caller can set the error and leave in one statement.
  auto fail = [&](const std::string& why) {
    error = path + ":" + std::to_string(lineno) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineno;
    // Without a '#' find returns npos and substr keeps the whole line. A description cannot
    // contain '#', since the cut comes before the keyword is looked at.
    std::istringstream ls(line.substr(0, line.find('#')));
    std::string k;
    if (!(ls >> k)) continue;
    if (k == "describe") {
      std::getline(ls >> std::ws, f.description);
    } else if (k == "set") {
      std::string name;
      long long v;
      if (!(ls >> name >> v) || !known_setting(name)) return fail("bad setting");
      f.config.settings[name] = static_cast<int>(v);
    } else if (k == "label") {
      int l;
      if (!(ls >> l) || l < 0 || l >= kLabels) return fail("bad label");
      std::string field;
      long long v;
      while (ls >> field >> v) {
        const int iv = static_cast<int>(v);
        if (field == "cluster")
          f.config.cluster[l] = iv;
        else if (field == "type")
          f.config.type[l] = iv;
        else if (field == "fastslow")
          f.config.fastslow[l] = iv;
        else if (field == "bgo")
          f.config.bgo[l] = iv;
        else if (field == "adjust")
          f.config.adjust[l] = iv;
        else if (field.rfind("ge", 0) == 0 && field.size() > 2 && std::stoi(field.substr(2)) < 16)
          f.config.ge[l][std::stoi(field.substr(2))] = iv;
        else
          return fail("bad label field " + field);
      }
    } else if (k == "input" || k == "output") {
      // Pending words would otherwise be filed under the section that starts here.
      if (!block.empty()) return fail("words before the section's first block ended");
      section = k == "input" ? INPUT : OUTPUT;
    } else if (k == "block") {
      if (section == NONE) return fail("block outside input and output");
      (section == INPUT ? f.input : f.expected.output).push_back(block);
      // The next block starts empty, so a second block line right after this one files an empty
      // block.
      block.clear();
    } else if (k == "count") {
      std::string name;
      unsigned long long v;
      if (!(ls >> name >> v)) return fail("bad count");
      f.expected.counts[name] = v;
    } else if (k == "spectrum") {
      std::string name;
      int ch;
      long long v;
      if (!(ls >> name >> ch >> v)) return fail("bad spectrum count");
      f.expected.spectra[name][ch] = v;
    } else {
      if (section == NONE) return fail("a word outside input and output");
      std::vector<uint64_t> item;
      std::string why;
      if (!vkngen::parse_item(line, item, why)) return fail(why);
      block.insert(block.end(), item.begin(), item.end());
    }
  }
  // Words after the last block line belong to no filed block and would be lost without this error.
  if (!block.empty()) return fail("the last block is not ended");
  return true;
}

// The maps iterate in key order and the labels ascend, so equal fixtures give identical text.
std::string write_fixture(const Fixture& f, const std::string& comment) {
  std::ostringstream o;
  std::istringstream c(comment);
  for (std::string l; std::getline(c, l);) o << "# " << l << "\n";
  o << "describe " << f.description << "\n";
  for (const auto& [name, v] : f.config.settings) o << "set " << name << " " << v << "\n";
  // Entries are compared with a fresh Config, so changing a default there also changes which
  // entries are written, and what older files mean when read.
  const Config defaults;
  for (int l = 0; l < kLabels; ++l) {
    std::ostringstream fields;
    auto field = [&](const char* n, int v, int d) {
      if (v != d) fields << " " << n << " " << v;
    };
    field("cluster", f.config.cluster[l], defaults.cluster[l]);
    field("type", f.config.type[l], defaults.type[l]);
    field("fastslow", f.config.fastslow[l], defaults.fastslow[l]);
    field("bgo", f.config.bgo[l], defaults.bgo[l]);
    field("adjust", f.config.adjust[l], defaults.adjust[l]);
    for (int k = 0; k < 16; ++k)
      if (f.config.ge[l][k] != -1) fields << " ge" << k << " " << f.config.ge[l][k];
    // A label whose entries all equal the defaults gets no line.
    if (!fields.str().empty()) o << "label " << l << fields.str() << "\n";
  }
  auto blocks = [&](const char* section, const Blocks& bs) {
    o << section << "\n";
    for (const auto& b : bs) {
      for (uint64_t w : b) o << word_text(w) << "\n";
      // Written after an empty block too, which keeps the number of blocks when the text is read
      // back.
      o << "block\n";
    }
  };
  blocks("input", f.input);
  blocks("output", f.expected.output);
  // Zero counts are left out, as a missing count stands for 0.
  for (const auto& [name, v] : f.expected.counts)
    if (v != 0) o << "count " << name << " " << v << "\n";
  for (const auto& [name, counts] : f.expected.spectra)
    for (const auto& [ch, v] : counts)
      if (v != 0) o << "spectrum " << name << " " << ch << " " << v << "\n";
  return o.str();
}

// Keeps the report short: at most ten differing blocks, with the first differing word of each, and
// one channel for a differing spectrum.
std::string differences(const Outcome& e, const Outcome& g) {
  std::ostringstream o;
  // Runs to the longer list, with an empty block standing in for a missing one. An extra block
  // that is itself empty therefore shows up just in the line on block numbers above.
  const size_t nb = std::max(e.output.size(), g.output.size());
  if (e.output.size() != g.output.size())
    o << "output blocks: expected " << e.output.size() << ", got " << g.output.size() << "\n";
  int shown = 0;
  for (size_t b = 0; b < nb && shown < 10; ++b) {
    const std::vector<uint64_t> none;
    const auto& x = b < e.output.size() ? e.output[b] : none;
    const auto& y = b < g.output.size() ? g.output[b] : none;
    if (x == y) continue;
    ++shown;
    o << "block " << b << ": expected " << x.size() << " words, got " << y.size();
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
      const std::string a = i < x.size() ? word_text(x[i]) : "-";
      // A word past the end of the shorter block reads "-", which matches no word text. With 3
      // words expected and the first 2 received, the report names word 2 and "got -".
      const std::string c = i < y.size() ? word_text(y[i]) : "-";
      if (a != c) {
        o << "; first difference at word " << i << ": expected " << a << ", got " << c;
        break;
      }
    }
    o << "\n";
  }
  for (const std::string& n : counter_names()) {
    // A counter absent from an outcome counts as 0, so it equals one stored with the value 0.
    auto v = [&](const Outcome& x) {
      auto it = x.counts.find(n);
      return it == x.counts.end() ? uint64_t{0} : it->second;
    };
    if (v(e) != v(g)) o << "count " << n << ": expected " << v(e) << ", got " << v(g) << "\n";
  }
  for (const std::string& n : spectrum_names()) {
    std::map<int, int64_t> x, y;
    if (auto it = e.spectra.find(n); it != e.spectra.end()) x = it->second;
    if (auto it = g.spectra.find(n); it != g.spectra.end()) y = it->second;
    // Channels stored with 0 are dropped from the copies, because the maps would otherwise differ
    // from ones that lack those channels.
    std::erase_if(x, [](const auto& p) { return p.second == 0; });
    std::erase_if(y, [](const auto& p) { return p.second == 0; });
    if (x == y) continue;
    for (int ch = 0; ch < 4096; ++ch) {
      const int64_t a = x.count(ch) ? x[ch] : 0, c = y.count(ch) ? y[ch] : 0;
      if (a != c) {
        o << "spectrum " << n << " channel " << ch << ": expected " << a << ", got " << c << "\n";
        break;
      }
    }
  }
  return o.str();
}

}  // namespace prefiltermodel
