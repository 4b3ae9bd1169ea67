#pragma once
// The control protocol between the console and the service: the console opens
// one TCP connection to the service on the local host per command, writes the
// command's text, the end byte and CR LF, and closes; the service reads each
// command up to the end byte and answers nothing. Both sides frame and read
// commands through these definitions only.
//
// The service takes commands only from its administrators, and knows who sent
// one by the owner of the client's socket, which the kernel tells only while
// the socket is open. So a client, after writing, keeps its connection open
// until it reads the end of the stream (the service has identified it, or
// refused it and closed), at most kControlCloseWait, and only then closes.
// No byte ever comes back.
//
// Commands, recognised by their first two characters:
//   "rs <ids>"       resend the messages with these MessageIDs ("rs 12,13,20")
//   "ss <0|1> <PIN>" switch the SIM's PIN lock off or on, then read it back
//   "cl"             clear the log file

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint16_t kControlPort = 31222;
inline constexpr std::chrono::milliseconds kControlCloseWait{2000};
inline constexpr char kControlCommandEnd = '\x03';
// What the console writes after the end byte. The service reads it as the
// start of a next command, which can never be valid: one command per connection.
inline constexpr std::string_view kControlCommandTrailer = "\r\n";

inline constexpr std::string_view kResendCommand = "rs";
inline constexpr std::string_view kSetSIMStateCommand = "ss";
inline constexpr std::string_view kClearLogCommand = "cl";

// The bytes the console writes for one command text.
inline std::string FrameControlCommand(std::string_view command) {
  std::string framed(command);
  framed += kControlCommandEnd;
  framed += kControlCommandTrailer;
  return framed;
}
