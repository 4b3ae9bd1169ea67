#pragma once
// Boxes the service would show on a desktop it does not have. A message box
// becomes a report to the caller's sink and a line on standard error and never
// blocks; a Yes/No question takes the answer that lets the service go on; a
// secret (SIM PIN or PUK) is asked through a password agent program.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform::prompt {

// Where reports go: the caller's log, with the log's levels (0 information,
// 1 warning, 2 error), one the journal also gets under systemd (the service
// hands its syslog writer). May be empty.
using Sink = std::function<void(const std::string& text, int level)>;

// Reports a box: the sink gets the text, standard error gets "caption: text"
// on one line, except where standard error is the journal and a sink is
// given (the journal then has it from the sink). Returns at once even when
// standard error is a full pipe.
void ShowMessage(const std::string& caption, const std::string& text, int level, const Sink& sink);

// A Yes/No question nobody can answer: returns `goOnAnswer` and reports the
// question with the answer taken (level 1), as ShowMessage does.
bool AskYesNo(const std::string& caption, const std::string& question, bool goOnAnswer,
              const Sink& sink);

// Lets another thread withdraw a question in progress (a service that stops
// while the agent asks). Cancel may be called from any thread.
class TCancel {
 public:
  TCancel();
  ~TCancel();
  TCancel(const TCancel&) = delete;
  TCancel& operator=(const TCancel&) = delete;

  // The question in progress, and every later one until Reset, is cancelled
  // at once.
  void Cancel();
  void Reset();
  bool Cancelled() const;
  // Polls readable while cancelled; -1 when the system gave no descriptor.
  int Descriptor() const { return FFd; }

 private:
  int FFd = -1;
};

// The password agent: $KAVRELO_ASK_PASSWORD when set and not empty, else
// "systemd-ask-password" (searched in PATH).
std::string PasswordAgent();

// Asks for a secret: runs the agent with the arguments
//   --timeout=<seconds> --id=kavrelo:<caption> <text>
// (argument vector, no shell), and takes the first line of its standard
// output, line end removed. The answer is nullopt (Cancel) when the agent
// cannot start, exits non-zero or by a signal, has not finished within
// `timeout`, or `cancel` is cancelled meanwhile; an agent cut off runs in a
// process group of its own and is ended with every process it started there
// (SIGTERM, a second to clean up, then SIGKILL). While the agent runs it
// holds the terminal the program was started from, when it has one in the
// foreground. Reports the request and a cancel to the sink; the secret
// itself is never reported.
std::optional<std::string> AskSecret(const std::string& caption, const std::string& text,
                                     std::chrono::milliseconds timeout, const Sink& sink,
                                     const TCancel* cancel = nullptr);

}  // namespace platform::prompt
