#pragma once
// A SHA-256 digest of bytes given in pieces, for keys that must stay small
// whatever they stand for. Here because the mail layer's GLib already has one.

#include <memory>
#include <string>
#include <string_view>

namespace platform::mail {

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Add(std::string_view Bytes);
  // The digest of every byte added, as 64 lower-case hexadecimal digits; no
  // byte may be added after it.
  std::string Hex();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace platform::mail
