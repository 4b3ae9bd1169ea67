#pragma once
// The whole gateway in the test's own process: the parts of TGatewayRig, a
// real SMTP server (aiosmtpd) that catches the gateway's mail, and the main
// data module started on them with its SMTP server on a free port.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "MailParser.h"
#include "MailTestSupport.h"
#include "ServiceTesting.h"
#include "uDmMain.h"

namespace servicetesting {

class TInProcessRig : public TGatewayRig {
 public:
  // `configure` changes the settings before they are stored and the service starts.
  explicit TInProcessRig(const std::function<void(TSettings&)>& configure = {},
                         emulator::ModemOptions modem = TestModemOptions(),
                         const std::string& databaseKind = "SQLite")
      : TGatewayRig(modem, databaseKind) {
    WriteSettings(0, [&](TSettings& s) {
      s.SmtpTrustedClients = "127.0.0.1";
      s.smtpClientHost = "127.0.0.1";
      s.smtpClientPort = Sink.Port();
      s.MailResponseOnSent = true;
      s.MailResponseOnDelivered = true;
      if (configure) configure(s);
    });
  }
  ~TInProcessRig() override { Stop(); }

  // Starts the service and waits until the modem has been set up.
  void Start() {
    Main = std::make_unique<TdmMain>(Options);
    if (!Main->StartService()) throw std::runtime_error("the service did not start");
    if (!Modem().WaitForCommand("AT+CNMI=")) throw std::runtime_error("the modem was not initialised");
  }

  void Stop() {
    if (!Main) return;
    Main->StopService();
    Main.reset();
  }

  // One mail to the running service's SMTP server, its envelope recipients
  // the addresses of its To header, as a client delivering it directly names
  // them; "0 ok" or "0 error <code> <text>".
  std::string SendMail(const std::string& raw) {
    std::string error;
    const auto parsed = platform::mail::ParseMail(raw, error);
    std::vector<std::string> recipients = platform::mail::ParseAddresses(parsed ? parsed->to : "");
    if (recipients.empty()) recipients.push_back("nobody@localhost");
    return SendMailAs(Main->dmMail->BoundPort(), raw, "sender@example.org", recipients);
  }

  // The next mail the gateway sent, decoded, with its envelope recipients.
  struct TCaught {
    std::string to;  // envelope recipients
    platform::mail::ParsedMail mail;
  };
  std::optional<TCaught> NextCaught(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto raw = Sink.NextMail(timeout);
    if (!raw) return std::nullopt;
    std::string error;
    auto parsed = platform::mail::ParseMail(raw->data, error);
    if (!parsed) return std::nullopt;
    return TCaught{raw->to, *parsed};
  }

  mailtest::SmtpSink Sink;
  // What Start gives the main data module; a test may change them before.
  TdmMain::TOptions Options = [] {
    TdmMain::TOptions options;
    options.ControlPortNumber = 0;
    options.Box = [](const std::string&, int) {};
    return options;
  }();
  std::unique_ptr<TdmMain> Main;
};

}  // namespace servicetesting
