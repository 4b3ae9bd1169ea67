#include "uCommandLauncher.h"

#include <vector>

#include "Process.h"

namespace {

// A text whose characters know where they came from: the administrator's
// pattern (scanned for placeholders), a filled-in value (never scanned), or a
// boundary between two arguments.
class TMaskedText {
 public:
  enum TKind : unsigned char { kPattern, kFilled, kBoundary };

  explicit TMaskedText(const TStringWords& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) Append("\n", kBoundary);
      Append(arguments[i], kPattern);
    }
  }

  // Replaces each occurrence of Token that lies wholly in pattern text (ASCII
  // letters compared without case) by Value; returns where Position moved.
  size_t ReplaceAll(std::string_view token, std::string_view value, size_t position = 0) {
    std::string text;
    std::vector<TKind> kinds;
    size_t moved = position;
    size_t i = 0;
    while (i < text_.size()) {
      if (PatternMatchAt(i, token)) {
        if (i < position) moved = moved + value.size() - token.size();
        text += value;
        kinds.insert(kinds.end(), value.size(), kFilled);
        i += token.size();
      } else {
        text += text_[i];
        kinds.push_back(kinds_[i]);
        ++i;
      }
    }
    text_ = std::move(text);
    kinds_ = std::move(kinds);
    return moved;
  }

  // The first "%" in pattern text at or after Position.
  size_t FindPercent(size_t position) const {
    for (size_t i = position; i < text_.size(); ++i) {
      if (text_[i] == '%' && kinds_[i] == kPattern) return i;
    }
    return std::string::npos;
  }

  // The run of pattern digits right after Position.
  size_t DigitsAt(size_t position) const {
    size_t end = position;
    while (end < text_.size() && kinds_[end] == kPattern && text_[end] >= '0' && text_[end] <= '9') ++end;
    return end - position;
  }

  const std::string& Text() const { return text_; }

  TStringWords Arguments(size_t count) const {
    TStringWords out;
    if (count == 0) return out;
    out.emplace_back();
    for (size_t i = 0; i < text_.size(); ++i) {
      if (kinds_[i] == kBoundary) {
        out.emplace_back();
      } else {
        out.back() += text_[i];
      }
    }
    return out;
  }

 private:
  void Append(std::string_view text, TKind kind) {
    text_ += text;
    kinds_.insert(kinds_.end(), text.size(), kind);
  }

  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  bool PatternMatchAt(size_t at, std::string_view token) const {
    if (token.empty() || at + token.size() > text_.size()) return false;
    for (size_t k = 0; k < token.size(); ++k) {
      if (kinds_[at + k] != kPattern || Lower(text_[at + k]) != Lower(token[k])) return false;
    }
    return true;
  }

  std::string text_;
  std::vector<TKind> kinds_;
};

// Word N for a run of digits, or nullptr when the token keeps its place: an
// empty run, a leading 0, or no such word (numbers too large for any count included).
const std::string* WordOf(std::string_view digits, const TStringWords& words) {
  if (digits.empty() || digits[0] == '0' || digits.size() > 9) return nullptr;
  size_t n = 0;
  for (char d : digits) n = n * 10 + static_cast<size_t>(d - '0');
  return n < words.size() ? &words[n] : nullptr;
}

// The scan goes on right after the word a token became, so a token that
// directly follows a shorter word is never passed over, and the word itself
// is never scanned.
void ReplaceNumbered(TMaskedText& text, const TStringWords& words) {
  size_t position = 0;
  while (position < text.Text().size()) {
    const size_t percent = text.FindPercent(position);
    if (percent == std::string::npos) return;
    const size_t digits = text.DigitsAt(percent + 1);
    const std::string token = text.Text().substr(percent, 1 + digits);
    position = percent + token.size();
    if (const std::string* word = WordOf(std::string_view(token).substr(1), words)) {
      position = text.ReplaceAll(token, *word, position);
    }
  }
}

int32_t ResultCodeOf(platform::process::TStartResult result) {
  const int value = result;
  if (value >= 32) return crStarted;
  switch (value) {
    case 0:
      return crOutOfResources;
    case 11:
      return crInvalidExecutable;
    case 2:
      return crFileNotFound;
    case 3:
      return crPathNotFound;
    default:
      return crOtherFailure;
  }
}

std::string ArgumentsText(const TStringWords& arguments) {
  std::string text;
  for (const auto& a : arguments) {
    if (!text.empty()) text += ' ';
    if (!a.empty() && a.find_first_of(" \t\r\n\f\"") == std::string::npos) {
      text += a;
      continue;
    }
    text += '"';
    for (char c : a) {
      if (c == '"') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace

TStringWords SplitMessageWords(std::string_view Text) {
  TStringWords words;
  size_t i = 0;
  auto separator = [](char c) { return c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (i < Text.size()) {
    if (separator(Text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < Text.size() && !separator(Text[i])) ++i;
    words.emplace_back(Text.substr(start, i - start));
  }
  return words;
}

TStringWords SplitArgumentPattern(std::string_view Pattern) {
  TStringWords arguments;
  bool inArgument = false;
  char quote = 0;
  for (char c : Pattern) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        arguments.back() += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      inArgument = false;
      continue;
    }
    if (!inArgument) {
      arguments.emplace_back();
      inArgument = true;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      arguments.back() += c;
    }
  }
  return arguments;
}

std::string ReplaceNumberedArguments(std::string_view Text, const TStringWords& Words) {
  TMaskedText text({std::string(Text)});
  ReplaceNumbered(text, Words);
  return text.Text();
}

TStringWords CommandArguments(const TCommand& Command, const TPDUMetaData& Message) {
  const TStringWords pattern = SplitArgumentPattern(Command.commandArguments);
  const TStringWords words = SplitMessageWords(Message.UserDataText);
  TMaskedText text(pattern);
  text.ReplaceAll("%phone", Message.SenderNumber);
  text.ReplaceAll("%rawtext", Message.UserDataText);
  text.ReplaceAll("%cleantext", CleanText(Message.UserDataText));
  ReplaceNumbered(text, words);
  return text.Arguments(pattern.size());
}

int ShowCommandOf(int32_t StartupState) {
  switch (StartupState) {
    case 0:
      return 5;
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 0;
    default:
      return 1;
  }
}

int32_t ExecuteCommand(const TCommand& Command, const TPDUMetaData& Message, std::string& Parameters) {
  try {
    const TStringWords arguments = CommandArguments(Command, Message);
    Parameters = ArgumentsText(arguments);
    const auto started = platform::process::StartProgram(Command.commandExecutable, arguments,
                                                         ShowCommandOf(Command.startupState));
    return ResultCodeOf(started.Result);
  } catch (...) {
    return crOtherFailure;
  }
}
