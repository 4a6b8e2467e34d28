// Reading the TIGRESS group configuration (see tigress_config.h).
#include "tigress_config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tigress_config {

void Groups::clear() {
  for (int g = 0; g < kGroups; ++g) {
    group_defined[g] = false;
    group_len[g] = 0;
    for (int k = 0; k < kItems; ++k) item_defined[g][k] = kNoChannel;
  }
}

namespace {

// One whole line (any length), without its newline; false at the end of
// the file.  `length` is the line's length as read, its newline counted.
bool read_line(FILE* f, std::string& line, std::size_t& length) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      length = line.size() + 1;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  length = line.size();
  return any;
}

std::vector<std::string> tokens_of(const std::string& line) {
  std::vector<std::string> t;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos) break;
    const std::size_t end = line.find_first_of(" \t\r", at);
    t.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return t;
}

// decode_item: "0x.." as hexadecimal from its third character, else decimal.
bool decode_item(const std::string& token, int& value) {
  if (token.size() >= 2 && token[1] == 'x') {
    unsigned v = 0;
    if (std::sscanf(token.c_str() + 2, "%x", &v) != 1) return false;
    value = v > 0x7FFFFFFFu ? -1 : static_cast<int>(v);
    return true;
  }
  return std::sscanf(token.c_str(), "%d", &value) == 1;
}

}  // namespace

bool cf_file_init(const char* variant, const char* cf_file, int max_channel, int trace, Groups& g) {
  g.clear();
  if (cf_file == nullptr || cf_file[0] == '\0') {
    std::printf("%s init:Config file not specified ... \n ", variant);
    return false;
  }
  FILE* f = std::fopen(cf_file, "re");
  if (f == nullptr) {
    std::printf("%s init: File open error <%s> ... \n ", variant, cf_file);
    return false;
  }
  auto invalid = [&](const std::string& line) {
    std::printf("%s init: Invalid config record <%s>\n", variant, line.c_str());
    std::fclose(f);
    return false;
  };
  std::string line;
  std::size_t length = 0;
  bool have_line = read_line(f, line, length);
  while (have_line) {
    // Top level: comments and lines of two characters or less are passed over.
    if (line[0] == '#' || length <= 2) {
      have_line = read_line(f, line, length);
      continue;
    }
    std::vector<std::string> t = tokens_of(line);
    if (t.empty() || t[0] != "group") return invalid(line);
    // A group line, and the lines that continue it.
    for (;;) {
      int group = 0;
      if (t.size() < 2 || std::sscanf(t[1].c_str(), "%d", &group) != 1) return invalid(line);
      if (trace > 1) std::printf("%s init: New group %d\n", variant, group);
      if (group < 0 || group >= kGroups) return invalid(line);
      g.group_defined[group] = true;
      int count = 0;
      std::size_t first = 2;
      bool next_group = false;
      for (;;) {
        for (std::size_t i = first; i < t.size(); ++i) {
          int value = 0;
          if (!decode_item(t[i], value)) return invalid(line);
          if (trace > 1)
            std::printf("%s init: token %s value %d group %d item %d ...\n", variant, t[i].c_str(), value, group, count);
          if (value < 0 || value > max_channel) {
            std::printf("%s init: Invalid Tig channel value in config file  %s value %d ...\n", variant, t[i].c_str(),
                        value);
            std::fclose(f);
            return false;
          }
          if (count >= kItems) {
            std::printf("%s init: More than %d channels in group %d <%s>\n", variant, kItems, group, line.c_str());
            std::fclose(f);
            return false;
          }
          g.item_defined[group][count++] = value;
        }
        g.group_len[group] = count;
        have_line = read_line(f, line, length);
        if (!have_line) break;              // the end of the file ends the group
        if (line[0] == '#') break;          // a comment ends it: back to the top level
        t = tokens_of(line);
        if (t.empty()) return invalid(line);  // an empty line inside a group
        if (t[0] == "group") {
          next_group = true;
          break;
        }
        first = 0;  // the line continues the group, its first token included
      }
      if (!next_group) break;
    }
  }
  std::fclose(f);
  return true;
}

}  // namespace tigress_config
