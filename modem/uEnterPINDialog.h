#pragma once
// Asks the administrator for the SIM PIN through the password agent (there is
// no desktop); blocks until an answer, a cancel or the agent's time-out.

#include <string>
#include <utility>

#include "Prompt.h"

class TEnterPinCodeDialog {
 public:
  static constexpr const char* kCaption = "Kavrelo - PIN Code Requred";
  static constexpr const char* kText = "The PIN code for your SIM card is required";
  static constexpr const char* kFieldLabel = "Enter PIN code";

  // Reports (the request, a cancel; never the PIN) go to the sink.
  // A cancel withdraws the question while it is open (a stopping service).
  explicit TEnterPinCodeDialog(platform::prompt::Sink sink, const platform::prompt::TCancel* cancel = nullptr)
      : FSink(std::move(sink)), FCancel(cancel) {}

  // True (OK) with the entered text in EditPIN; false for Cancel, which also
  // covers an agent that fails or does not answer in time.
  bool Execute(std::string& EditPIN);

 private:
  platform::prompt::Sink FSink;
  const platform::prompt::TCancel* FCancel;
};
