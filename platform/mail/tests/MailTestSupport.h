#pragma once
// Test support for mail: child programs with pipes, and a
// real SMTP server (aiosmtpd under Debian's Python) that reports what it got.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Process.h"

namespace mailtest {

// Debian's interpreter, which has aiosmtpd; the first python3 on PATH may not.
inline const char* kPython = "/usr/bin/python3";

inline std::string ScriptPath(const std::string& name) { return std::string(MAIL_TESTS_DIR) + "/" + name; }

// A child program with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    platform::process::TStartOptions options;
    options.Input = in[0];
    options.Output = out[1];
    const auto started =
        FProcess.Start(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
    if (started.Result != platform::process::srStarted) {
      CloseInput();
      close(FOut);
      throw std::runtime_error("cannot start " + argv.front());
    }
  }
  // A child that has not ended 10 s after its input closed is killed.
  ~Child() {
    CloseInput();
    Wait(std::chrono::seconds(10));
    if (FOut >= 0) close(FOut);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void CloseInput() {
    if (FIn >= 0) close(FIn);
    FIn = -1;
  }

  // The next line of output without its LF; nullopt at the end or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto lf = FBuffer.find('\n'); lf != std::string::npos) {
        std::string line = FBuffer.substr(0, lf);
        FBuffer.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(FOut, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      FBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Exit code (-1 after a signal); -2 when the child did not end within
  // `timeout`, and then it has been killed.
  int Wait(std::chrono::milliseconds timeout) {
    if (const int exit = FProcess.ExitDescriptor(); exit >= 0) {
      pollfd p{exit, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        FProcess.Kill();
        return -2;
      }
    }
    if (const auto status = FProcess.Wait()) FStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return FStatus;
  }

 private:
  platform::process::TChild FProcess;
  int FIn = -1;
  int FOut = -1;
  int FStatus = -1;
  std::string FBuffer;
};

// How long a test's own client waits for the server (smtp_client.py's
// time-out): as long as the slowest build (a sanitizer on a loaded machine)
// may take, since what a test checks is the answer, not its speed.
inline constexpr std::chrono::seconds kClientWait{300};

// Runs a program to its end and returns its output lines.
inline std::vector<std::string> RunLines(const std::vector<std::string>& argv) {
  Child child(argv);
  child.CloseInput();
  std::vector<std::string> lines;
  // A line may take a client's whole wait, and then some.
  while (auto line = child.ReadLine(kClientWait + std::chrono::seconds(60))) lines.push_back(*line);
  child.Wait(std::chrono::seconds(10));
  return lines;
}

// Sends the mail in `file` through Python's smtplib to the loopback port,
// `count` times from as many threads ("{n}" in it becomes the thread's number);
// a line per mail, "<n> ok" or "<n> error <code> <text>".
// An empty `from` is the null reverse path ("MAIL FROM:<>"), as a bounce has.
inline std::vector<std::string> SendWithSmtplib(int port, const std::string& file, int count, const std::string& from,
                                                const std::vector<std::string>& to) {
  std::vector<std::string> argv{kPython, ScriptPath("smtp_client.py"), std::to_string(port), file,
                                std::to_string(count), from};
  argv.insert(argv.end(), to.begin(), to.end());
  return RunLines(argv);
}
inline std::vector<std::string> SendWithSmtplib(int port, const std::string& file, int count, const std::string& from,
                                                const std::string& to) {
  return SendWithSmtplib(port, file, count, from, std::vector<std::string>{to});
}

// The value of a header of a raw mail, "" when absent.
inline std::string HeaderValue(const std::string& raw, const std::string& name) {
  const std::string headers = "\r\n" + raw.substr(0, raw.find("\r\n\r\n") + 2);
  const auto at = headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return headers.substr(from, headers.find("\r\n", from) - from);
}

struct SinkMail {
  std::string from;
  std::string to;  // recipients joined by ","
  std::string login;
  std::string data;
};

// aiosmtpd on a free loopback port; with a user it offers AUTH and checks it.
class SmtpSink {
 public:
  struct Options {
    std::string user{};
    std::string password{};
    bool offerAuth = true;
    // Refuses names that are not fully qualified (HELO name, sender domain).
    bool strict = false;
    // With a certificate and key: STARTTLS offered, or TLS from the first byte.
    std::string certificate{};
    std::string key{};
    bool implicitTls = false;
    // A port of the loopback to listen on; 0: a free one.
    int port = 0;
    // "rcpt" or "data": every recipient, or every mail's end of data, is
    // answered with `reply` (see NextRefusal).
    std::string refuseAt{};
    std::string reply{};
  };
  explicit SmtpSink(const Options& options) : FChild(Arguments(options)) {
    const auto line = FChild.ReadLine();
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("SMTP sink did not start");
    FPort = std::stoi(line->substr(5));
  }
  SmtpSink() : SmtpSink(Options{}) {}

  int Port() const { return FPort; }

  // True when the next thing the sink tells of, within `timeout`, is a refusal.
  bool NextRefusal(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return FChild.ReadLine(timeout) == std::optional<std::string>("REFUSED");
  }

  std::optional<SinkMail> NextMail(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto line = FChild.ReadLine(timeout);
    if (!line) return std::nullopt;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line->find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line->substr(start, tab - start));
    }
    fields.push_back(line->substr(start));
    if (fields.size() != 5 || fields[0] != "MAIL") return std::nullopt;
    gsize length = 0;
    guchar* bytes = g_base64_decode(fields[4].c_str(), &length);
    SinkMail mail{fields[1], fields[2], fields[3], std::string(reinterpret_cast<char*>(bytes), length)};
    g_free(bytes);
    return mail;
  }

 private:
  static std::vector<std::string> Arguments(const Options& options) {
    std::vector<std::string> argv{kPython, ScriptPath("smtp_sink.py")};
    if (!options.offerAuth) argv.push_back("--no-auth");
    if (options.strict) argv.push_back("--strict");
    if (!options.certificate.empty()) argv.insert(argv.end(), {"--cert", options.certificate, "--key", options.key});
    if (options.implicitTls) argv.push_back("--implicit-tls");
    if (options.port != 0) argv.insert(argv.end(), {"--port", std::to_string(options.port)});
    if (!options.refuseAt.empty()) argv.insert(argv.end(), {"--refuse-at", options.refuseAt, "--reply", options.reply});
    if (!options.user.empty()) {
      argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
    }
    return argv;
  }

  Child FChild;
  int FPort = 0;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl in
// `folder`; a client that trusts the certificate file verifies the server.
struct TestCertificate {
  std::string certificate;
  std::string key;
};
inline TestCertificate MakeTestCertificate(const std::string& folder) {
  TestCertificate made{folder + "/server.crt", folder + "/server.key"};
  RunLines({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", made.key, "-out",
            made.certificate});
  if (access(made.certificate.c_str(), R_OK) != 0) throw std::runtime_error("openssl made no certificate");
  return made;
}

// A loopback port that refuses connections: bound, so no one else gets it,
// but not listening.
class ClosedPort {
 public:
  ClosedPort() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(FFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a port");
    }
    FPort = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(FFd); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace mailtest
