#include "uDmMail.h"

#include <exception>

#include "MailParser.h"
#include "MailSender.h"
#include "Tcp.h"
#include "uKavreloUtils.h"
#include "uSettings.h"

using platform::mail::DeliveryResult;

namespace {

platform::mail::SmtpReplies ServiceReplies() {
  platform::mail::SmtpReplies replies;
  replies.greeting = "Welcome to Kavrelo(r) by Ovrak";
  replies.helo = "Hello %s";
  replies.missingHelo = "Polite people say HELO";
  replies.ehloRefused = "Command Not Recognised";
  replies.ok = "Ok";
  replies.quit = "Signing Off";
  replies.unknownCommand = "Syntax Error";
  replies.syntaxError = "Syntax Error - Command not understood: %s";
  replies.addressOk = "%s Address Okay";
  replies.dataStart = "Start mail input; end with <CRLF>.<CRLF>";
  replies.dataEnd = "Ok";
  return replies;
}

}  // namespace

TdmMail::~TdmMail() { StopSmtpServer(); }

bool TdmMail::StartSmtpServer() {
  StopSmtpServer();  // the filter below is read by connection threads
  std::string error;
  FTrustedClients = platform::mail::ClientFilter::Parse(SmtpTrustedClients, error);
  if (!FTrustedClients) {
    DoError("SMTP server could not start: SmtpTrustedClients: " + error);
    return false;
  }
  if (SmtpPort < 0 || SmtpPort > 65535) {
    DoError("SMTP server could not start: not a TCP port: " + std::to_string(SmtpPort));
    return false;
  }
  platform::mail::SmtpServerOptions options;
  options.addresses = platform::net::AllAddresses();
  options.port = static_cast<std::uint16_t>(SmtpPort);
  options.replies = ServiceReplies();
  options.idleTimeout = IdleTimeout;
  options.maxMessageSize = MaxMailSize;
  const bool started = SMTPServer.Start(
      options, [this](const std::string& peer) { return ClientTrusted(peer); },
      [this](const platform::mail::ReceivedMail& mail) { return SMTPServerReceiveRaw(mail); }, error);
  if (!started) DoError("SMTP server could not start: " + error);
  return started;
}

void TdmMail::StopSmtpServer() { SMTPServer.Stop(); }

std::uint16_t TdmMail::BoundPort() const { return SMTPServer.Port(); }

bool TdmMail::ClientTrusted(const std::string& peerAddress) {
  if (FTrustedClients && FTrustedClients->Allows(peerAddress)) return true;
  if (OnLog) {
    OnLog("MailServer: Connection refused", llWarning,
          "Client address: " + peerAddress + " is not in SmtpTrustedClients");
  }
  return false;
}

DeliveryResult TdmMail::SMTPServerReceiveRaw(const platform::mail::ReceivedMail& mail) {
  std::string error;
  const auto parsed = platform::mail::ParseMail(mail.raw, error);
  if (!parsed) return DeliveryResult::Rejected;
  if (!OnMailReceived) return DeliveryResult::Accepted;
  try {
    return OnMailReceived(mail.peerAddress, parsed->from, parsed->to, TrimText(parsed->subject),
                          TrimText(parsed->body));
  } catch (const std::exception& e) {
    DoError(std::string("Received mail could not be handled: ") + e.what());
  } catch (...) {
    DoError("Received mail could not be handled");
  }
  return DeliveryResult::TryLater;
}

bool TdmMail::SendMail(const std::string& From, const std::string& To, const std::string& Subject,
                       const std::string& Body, const std::string& Host, const std::string& UserID,
                       const std::string& Password, int Port, std::string& ErrorText,
                       const std::atomic<bool>* Cancel) {
  platform::mail::SmtpAccount account;
  account.host = Host;
  account.port = Port;
  account.userId = UserID;
  account.password = UserID.empty() ? std::string() : Password;
  account.timeout = SendTimeout;
  account.cancel = Cancel;
  try {
    return platform::mail::SendMail({From, To, Subject, Body}, account, ErrorText);
  } catch (const std::exception& e) {
    ErrorText = e.what();
  }
  return false;
}

bool TdmMail::SendMailWithSettings(const TSettings& settings, const std::string& To, const std::string& Subject,
                                   const std::string& Body, const TLogProc& log, const std::atomic<bool>* Cancel) {
  std::string error;
  if (SendMail(settings.smtpClientFrom, To, Subject, Body, settings.smtpClientHost, settings.smtpClientUserID,
               settings.smtpClientPassword, settings.smtpClientPort, error, Cancel)) {
    return true;
  }
  if (log) {
    // The password is a secret: the entry says only whether one is set.
    const std::string password = settings.smtpClientPassword.empty() ? "" : "(set, not shown)";
    log("Failed to send mail message", llError,
        "The following message could not be sent:\r\nFrom: " + settings.smtpClientFrom + "\r\n" + "To:" + To +
            "\r\n" + "Subject: " + Subject + "\r\n" + "Body: " + Body + "\r\n" +
            "Client host: " + settings.smtpClientHost + "\r\n" + "Client user id: " + settings.smtpClientUserID +
            "\r\n" + "Client password: " + password + "\r\n" +
            "Client port: " + std::to_string(settings.smtpClientPort) + "\r\n" + "Error message: " + error);
  }
  return false;
}

void TdmMail::DoError(const std::string& text) {
  if (OnError) OnError(text);
}
