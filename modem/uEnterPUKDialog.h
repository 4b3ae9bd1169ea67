#pragma once
// Asks the administrator for the SIM PUK through the password agent (there is
// no desktop); blocks until an answer, a cancel or the agent's time-out.

#include <string>
#include <utility>

#include "Prompt.h"

class TEnterPUKCodeDialog {
 public:
  static constexpr const char* kCaption = "Kavrelo - PUK Code Required";
  static constexpr const char* kText = "The PUK code for your SIM card is required";
  static constexpr const char* kFieldLabel = "Enter PUK code";

  // Reports (the request, a cancel; never the PUK) go to the sink.
  // A cancel withdraws the question while it is open (a stopping service).
  explicit TEnterPUKCodeDialog(platform::prompt::Sink sink, const platform::prompt::TCancel* cancel = nullptr)
      : FSink(std::move(sink)), FCancel(cancel) {}

  // True (OK) with the entered text in EditPUK; false for Cancel, which also
  // covers an agent that fails or does not answer in time.
  bool Execute(std::string& EditPUK);

 private:
  platform::prompt::Sink FSink;
  const platform::prompt::TCancel* FCancel;
};
