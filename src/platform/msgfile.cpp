/*
 * Turns the built-in message text into a table by number, one for each of two facilities, and
 * fills the places of a text with arguments. msgfile_open loads a table at the first call for its
 * facility and keeps it for good, and msgfile_get_text looks a number up in it. fmt_print_typed
 * needs no table: it works on the text it is given.
 */
#include "platform/msgfile.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

struct msgfile {
  std::map<uint32_t, std::string> texts;
};

namespace {

constexpr const char* MESSAGES =
#include "messages.inc"
    ;

constexpr std::string_view REGISTRY_MARK = "%R";

std::string naming_registry(std::string text, std::string_view registry) {
  // The search goes on at the start of what was put in, so a registry name must not contain the
  // mark, or the loop would not end.
  for (size_t at = 0; (at = text.find(REGISTRY_MARK, at)) != std::string::npos;) {
    text.replace(at, REGISTRY_MARK.size(), registry);
  }
  return text;
}

const msgfile* load(std::string_view registry) {
  auto* file = new msgfile;
  std::istringstream lines(naming_registry(MESSAGES, registry));
  std::vector<uint32_t> numbers;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream words(line);
    // A line that begins with a blank continues the text of the numbers before it.
    if (!line.starts_with(' ')) {
      numbers.clear();
      for (uint32_t number = 0; words >> number;) numbers.push_back(number);
      // Reading numbers stops by failing at the first word of the text; without clear() the
      // getline below would fail too.
      words.clear();
    }
    std::string piece;
    std::getline(words >> std::ws, piece);
    for (const uint32_t number : numbers) {
      std::string& text = file->texts[number];
      text += text.empty() ? piece : " " + piece;
    }
  }
  return file;
}

// False when one of the places in `text` had no argument, or an empty one.
bool fill_places(std::string_view text, MessageArguments arguments, std::string& result) {
  bool complete = true;
  for (size_t at = 0; at < text.size(); ++at) {
    const bool is_place =
        text[at] == '%' && at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '9';
    if (!is_place) {
      result += text[at];
      continue;
    }
    const size_t index = text[++at] - '1';
    const std::string_view argument = index < arguments.size() ? arguments.begin()[index] : "";
    complete = complete && !argument.empty();
    result += argument;
  }
  return complete;
}

}  // namespace

const msgfile* msgfile_open(std::string_view facility) {
  if (facility == "QELC") {
    static const msgfile* const cluster = load("cluster registry");
    return cluster;
  }
  if (facility == "QELCL") {
    static const msgfile* const node_local = load("node-local registry");
    return node_local;
  }
  return nullptr;
}

std::string_view msgfile_get_text(const msgfile* file, uint32_t number) {
  const auto found = file->texts.find(number);
  return found != file->texts.end() ? found->second : file->texts.at(MSG_GENERAL);
}

std::string fmt_print_typed(std::string_view text, MessageArguments arguments) {
  std::string result;
  for (;;) {
    const size_t open = text.find('{');
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    fill_places(text.substr(0, open), arguments, result);
    // With "Disk %1{ on %2}" and the one argument "a", the part in braces is dropped, since %2 has
    // nothing to fill it, and the result is "Disk a".
    std::string optional;
    if (fill_places(text.substr(open + 1, close - open - 1), arguments, optional)) {
      result += optional;
    }
    text.remove_prefix(close + 1);
  }
  fill_places(text, arguments, result);
  return result;
}
