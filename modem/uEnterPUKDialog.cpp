#include "uEnterPUKDialog.h"

#include <chrono>

namespace {
// Long enough for someone to find and type a PUK; the modem's reader waits meanwhile.
constexpr std::chrono::minutes kEntryTimeout{5};
}  // namespace

bool TEnterPUKCodeDialog::Execute(std::string& EditPUK) {
  auto answer = platform::prompt::AskSecret(kCaption, std::string(kText) + ". " + kFieldLabel + ":",
                                            kEntryTimeout, FSink, FCancel);
  if (!answer) return false;
  EditPUK = *answer;
  return true;
}
