#include "uEnterPINDialog.h"

#include <chrono>

namespace {
// Long enough for someone to type a PIN at the machine; the modem's reader
// waits meanwhile.
constexpr std::chrono::minutes kEntryTimeout{2};
}  // namespace

bool TEnterPinCodeDialog::Execute(std::string& EditPIN) {
  auto answer = platform::prompt::AskSecret(kCaption, std::string(kText) + ". " + kFieldLabel + ":",
                                            kEntryTimeout, FSink, FCancel);
  if (!answer) return false;
  EditPIN = *answer;
  return true;
}
