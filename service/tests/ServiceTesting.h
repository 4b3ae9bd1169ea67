#pragma once
// Test support for the service: a temporary root with the settings store, a
// SQLite database with its tables (ODBC configuration isolated), and the modem
// emulator as COM1. Sets KAVRELO_ROOT for the process, so a child program
// started afterwards finds the same root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ModemEmulator.h"
#include "Odbc.h"
#include "OdbcTesting.h"
#include "TempFolder.h"
#include "uLogFile.h"
#include "uSettings.h"

namespace servicetesting {

// A TCP port that was free a moment ago (bound to port 0 and released).
std::uint16_t FreePort();

// A listening socket on a free port of every address, as another program
// holding the port; closed with the object.
class TPortHolder {
 public:
  TPortHolder();
  ~TPortHolder();
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  std::uint16_t FPort = 0;
};

// Sends one control command as the console does (the text, 0x03, CR LF) to
// the loopback port and closes. False when the connection failed.
bool SendControlCommand(std::uint16_t port, const std::string& command);

// Polls the condition every few milliseconds until it holds; false after the
// time-out. For states nothing announces (database rows, store values).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The service centre of the test settings, as the PDUs carry it.
inline const std::string kServiceCentre = "4790002100";

// The SMS-SUBMIT PDU the gateway sends for one text to one number, upper case.
std::string GatewayPdu(const std::string& number, const std::string& text);
// The text with its ASCII letters in upper case (PDUs compared as hex).
std::string Upper(std::string text);

// The modem a test gets by default: no PIN lock, references from 171.
emulator::ModemOptions TestModemOptions();

class TGatewayRig {
 public:
  explicit TGatewayRig(emulator::ModemOptions modemOptions = TestModemOptions());
  ~TGatewayRig();
  TGatewayRig(const TGatewayRig&) = delete;
  TGatewayRig& operator=(const TGatewayRig&) = delete;

  // Stores the settings a test gateway runs with (log file in the root,
  // SQLite, COM1, the SMTP port given, no notification mails), after `change`.
  void WriteSettings(std::uint16_t smtpPort, const std::function<void(TSettings&)>& change = {});

  const std::filesystem::path& Root() const { return FRoot.Path(); }
  const std::string& ConnectionString() const { return FConnectionString; }
  emulator::ModemEmulator& Modem() { return *FModem; }
  // A connection of the test's own, for checks and fixtures.
  platform::odbc::Connection& Db() { return FDb; }

  std::filesystem::path LogFile() const { return Root() / "log" / "KavreloLog.txt"; }
  std::string ReadLog() const;
  std::vector<TLogEntry> LogEntries() const;
  // How many entries have this message.
  int Logged(const std::string& message) const;
  // A value of the settings store (registry/...), or "" when absent.
  std::string StoreValue(const std::string& key, const std::string& section, const std::string& name) const;

  // An outgoing message's column, by MessageID; "" when there is no such row.
  std::string OutgoingValue(int messageID, const std::string& column);
  int64_t Count(const std::string& table);

 private:
  kavrelo::testing::TTempRoot FRoot{"service"};  // made first, removed last
  std::unique_ptr<platform::odbc::testing::TestDatabase> FDatabase;
  std::string FConnectionString;
  std::unique_ptr<emulator::ModemEmulator> FModem;
  platform::odbc::Connection FDb;
};

}  // namespace servicetesting
