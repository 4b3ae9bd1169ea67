// TGSMModem, part two: the SIM card (PIN and PUK entry, the stored PIN, the
// lock state) and what the driver keeps in the settings store. The threads,
// the port and the command flow are in uGSMModem.cpp; the serial character
// maps in u7bitAlphabet.cpp.
#include <algorithm>
#include <cctype>

#include "uEnterPINDialog.h"
#include "uEnterPUKDialog.h"
#include "uGSMModem.h"
#include "uKavreloUtils.h"
#include "uLogProc.h"
#include "uSettings.h"

namespace {

const char* const kPINCancelText =
    "The PIN code is requried for accessing the modem.\r\nPlease wait while the service stops.";
const char* const kPUKCancelText =
    "The PIN cod is requried for accessing the modem.\r\nPlease wait while the service stops.";
// Wrong answers accepted from one dialog before it counts as cancelled.
constexpr int kEntryAsks = 3;

bool BeginsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](unsigned char a, unsigned char b) {
           return std::tolower(a) == std::tolower(b);
         });
}

}  // namespace

std::string MaskSecrets(const std::string& text) {
  static const std::string kEnterPIN = "AT+CPIN=";
  static const std::string kLock = "AT+CLCK=";
  if (BeginsWithNoCase(text, kEnterPIN)) {
    std::string masked = text.substr(0, kEnterPIN.size()) + "****";
    if (text.find(',', kEnterPIN.size()) != std::string::npos) masked += ",****";
    return masked;
  }
  if (BeginsWithNoCase(text, kLock)) {
    // AT+CLCK="SC",<mode>,"<pin>": everything after the second comma is the PIN.
    size_t first = text.find(',');
    size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second != std::string::npos) return text.substr(0, second + 1) + "\"****\"";
  }
  return text;
}

// --- SIM operations ---

void TGSMModem::CheckPIN() {
  FCommands.CheckPIN();
  Queued();
}

bool TGSMModem::SetSIMState(int mode, const std::string& pin) {
  bool queued = FCommands.SetSIMState(mode, pin);
  if (!queued) DoError("Refused SIM lock change: the mode must be 0 or 1 and the PIN 4 to 8 digits");
  Queued();
  return queued;
}

void TGSMModem::GetSIMState() {
  FCommands.GetSIMState();
  Queued();
}

// --- Handlers ---

// Each writes only its own values, so a request the console wrote meanwhile
// (ResetModemSettings, NewModemSettings) survives.
void TGSMModem::HandleCNMIOptions(const std::string& text) { WriteModemOptions(text); }

void TGSMModem::HandleCNMISettings(const std::string& text) { WriteModemIndicationSettings(text); }

void TGSMModem::HandleSIMState(int state) {
  CurrentSIMState = state;
  WriteSIMState();
}

std::string TGSMModem::StoredPIN() const {
  const std::string stored = CopySettings().PinCode;
  if (stored.size() < 4) return "";
  std::string pin = FEncrypter.Decrypt(stored);
  return IsValidPIN(pin) ? pin : "";  // a stored value that is no PIN counts as none
}

template <class TDialog>
bool TGSMModem::AskCode(std::string& code, bool (*valid)(const std::string&), const char* rule) {
  auto sink = [this](const std::string& message, int level) {
    if (OnLogMessage) OnLogMessage(message, level, kNoDetails);
  };
  for (int ask = 0; ask < kEntryAsks; ++ask) {
    if (Stopping()) return false;
    TDialog dialog(sink, &FQuestionCancel);
    // The reader waits for the answer, and no send is written meanwhile: a
    // finish before a stop has nothing to wait for.
    FAsking = true;
    Queued();
    const bool answered = dialog.Execute(code);
    FAsking = false;
    if (!answered) return false;
    if (valid(code)) return true;
    Warn(rule);
  }
  return false;
}

bool TGSMModem::AskPIN(std::string& pin) {
  return AskCode<TEnterPinCodeDialog>(pin, IsValidPIN, "The PIN code must be 4 to 8 digits.");
}

bool TGSMModem::AskPUK(std::string& puk) {
  return AskCode<TEnterPUKCodeDialog>(puk, IsValidPUK, "The PUK code must be 8 digits.");
}

void TGSMModem::EnterEnteredPIN(const std::string& pin) {
  // Stored only once the modem has accepted it (at "+CPIN: READY").
  FPendingPIN = pin;
  FPINAttempt = TPINAttempt::Entered;
  FCommands.EnterPIN(pin);
  FCommands.CheckPIN();
  Queued();
}

void TGSMModem::HandleCPIN(const std::string& text) {
  if (text == " READY") {
    if (!FPendingPIN.empty()) {
      const std::string scrambled = FEncrypter.Encrypt(FPendingPIN);
      ChangeSettings([&](TSettings& s) { s.PinCode = scrambled; });
      FPendingPIN.clear();
      WriteSettings();
    }
    FPINAttempt = TPINAttempt::None;
    Initialize();
    GetSignalquality();
  } else if (text == " SIM PIN") {
    ++FPINTries;
    SIMPinSteps();
  } else if (text == " SIM PUK") {
    EnterPUK(kPUKCancelText);
  }
}

void TGSMModem::SIMPinSteps() {
  std::string pin;
  if (FPINTries == 1) {
    std::string stored = StoredPIN();
    if (!stored.empty()) {
      FPINAttempt = TPINAttempt::Stored;
      FCommands.EnterPIN(stored);
      FCommands.CheckPIN();
      Queued();
    } else if (AskPIN(pin)) {
      EnterEnteredPIN(pin);
    } else if (!Stopping()) {  // a question withdrawn by a stop is no cancel
      Warn(kPINCancelText);
      if (OnFatalError) OnFatalError();
    }
    return;
  }
  if (AskPIN(pin)) EnterEnteredPIN(pin);
}

bool TGSMModem::EnterPUK(const std::string& cancelText) {
  std::string puk;
  if (!AskPUK(puk)) {
    if (Stopping()) return false;  // withdrawn by a stop, not cancelled
    Warn(cancelText);
    if (OnFatalError) OnFatalError();
    return false;
  }
  FCommands.EnterPIN(puk + "," + StoredPIN());
  FCommands.CheckPIN();
  Queued();
  return true;
}

void TGSMModem::HandlePUKRequired() {
  CurrentPUKRequired = true;
  if (EnterPUK(kPUKCancelText)) CurrentPUKRequired = false;
  WriteSIMState();
}

void TGSMModem::HandlePINError(const std::string& line) {
  std::string trimmed = TrimText(line);
  if (trimmed == "+CMS ERROR: 311") {
    Warn("The PIN code is required.\r\nPlease wait while pending modem.");
  } else if (trimmed == "+CME ERROR: 16") {
    Warn("The PIN code is incorrect.\r\nPlease wait while pending modem.");
    // A refused PIN is never tried again: a stored one is forgotten, an
    // entered one is not stored.
    if (FPINAttempt == TPINAttempt::Stored) {
      ChangeSettings([](TSettings& s) { s.PinCode.clear(); });
      WriteSettings();
    }
    FPendingPIN.clear();
    FPINAttempt = TPINAttempt::None;
  }
}
