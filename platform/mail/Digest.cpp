/*
 * Computes SHA-256 through GLib's GChecksum, held behind an owning TState so the header needs no
 * GLib types; Add may be called any number of times before Hex reads the digest.
 */
#include "Digest.h"

#include <glib.h>

#include <limits>
#include <new>

namespace platform::mail {

struct TSha256::TState {
  GChecksum* Checksum = g_checksum_new(G_CHECKSUM_SHA256);
  ~TState() { g_checksum_free(Checksum); }
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
  // A null checksum is reported as an allocation failure, so every later call may rely on one
  // existing.
  if (FState->Checksum == nullptr) throw std::bad_alloc();
}

TSha256::~TSha256() = default;

void TSha256::Add(std::string_view Bytes) {
  // g_checksum_update takes a signed length.
  constexpr std::size_t kPiece = std::numeric_limits<gssize>::max();
  while (!Bytes.empty()) {
    const std::size_t size = Bytes.size() < kPiece ? Bytes.size() : kPiece;
    g_checksum_update(FState->Checksum, reinterpret_cast<const guchar*>(Bytes.data()), static_cast<gssize>(size));
    Bytes.remove_prefix(size);
  }
}

std::string TSha256::Hex() { return g_checksum_get_string(FState->Checksum); }

}  // namespace platform::mail
