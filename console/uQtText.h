#pragma once
// The console's one boundary between Qt's text and the UTF-8 that the rest of
// the system speaks (settings, database, log file, platform layers). Every
// conversion in console/ goes through these two functions.

#include <QString>

#include <string>
#include <string_view>

// UTF-8 to a QString; malformed bytes become U+FFFD.
inline QString ToQString(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A QString as UTF-8.
inline std::string ToUtf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}
