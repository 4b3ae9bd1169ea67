/*
 * Keeps the read SMS this service must finish as (index, PDU) pairs in memory under one mutex,
 * mirrored to a file of "<index> <pdu>" lines. Open names the file and loads it; until then Write
 * sees an empty path, so Add and KeepOnly change memory only. A call that changes the set rewrites
 * the whole file through ReplaceFile, while one that changes nothing writes nothing.
 */
#include "uListedSms.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DurableFile.h"
#include "Users.h"

namespace {

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool IsIndex(const std::string& text) {
  // At most nine digits, so std::stoi cannot overflow an int: 999999999 is below 2147483647.
  return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string DescribeUnreadableFile(const std::filesystem::path& File, const std::string& Reason) {
  std::string text = "File: " + File.string();
  struct stat status {};
  // Owner and mode are added only when stat succeeds; the reason always ends the text.
  if (::stat(File.c_str(), &status) == 0) {
    const std::string name = platform::users::UserName(status.st_uid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    text += "\r\nOwner: " + std::to_string(status.st_uid) + (name.empty() ? "" : " (" + name + ")") +
            "\r\nMode: " + mode;
  }
  return text + "\r\nReason: " + Reason;
}

bool TListedSms::Open(const std::filesystem::path& File, std::string& Error) {
  TLockGuard guard(FLock);
  FFile = File;
  FListed.clear();
  std::error_code missing;
  // Missing with no error is an empty record and success; if exists itself failed, the open below
  // reports it.
  if (!std::filesystem::exists(File, missing) && !missing) return true;
  std::ifstream in(File, std::ios::binary);
  if (!in) {
    Error = DescribeUnreadableFile(File, std::strerror(errno));
    return false;
  }
  std::set<TSms> listed;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string index, pdu, rest;
    // rest catches a third field: "3 0791AB" passes, "3 0791AB x" fails, and a blank line fails on
    // its empty index.
    fields >> index >> pdu >> rest;
    if (!IsIndex(index) || !IsHex(pdu) || !rest.empty()) {
      Error = DescribeUnreadableFile(File, "line " + std::to_string(number) + " is not an index and a PDU");
      return false;
    }
    listed.insert({std::stoi(index), pdu});
  }
  // bad() rather than fail(): getline sets failbit at the normal end of the file.
  if (in.bad()) {
    Error = DescribeUnreadableFile(File, "it could not be read to its end");
    return false;
  }
  // Filled only once every line passed, so a failed Open leaves the set empty from the clear
  // above.
  FListed = std::move(listed);
  return true;
}

bool TListedSms::Contains(const TSms& Sms) {
  TLockGuard guard(FLock);
  return FListed.count(Sms) > 0;
}

bool TListedSms::Add(const TSms& Sms, std::string& Error) {
  TLockGuard guard(FLock);
  // An SMS already held writes nothing and succeeds.
  if (!FListed.insert(Sms).second) return true;
  return Write(Error);
}

bool TListedSms::KeepOnly(const std::set<TSms>& Present, std::string& Error) {
  TLockGuard guard(FLock);
  const std::size_t before = FListed.size();
  std::erase_if(FListed, [&](const TSms& each) { return Present.count(each) == 0; });
  // The file is rewritten only when something was erased.
  return FListed.size() == before || Write(Error);
}

std::size_t TListedSms::Count() {
  TLockGuard guard(FLock);
  return FListed.size();
}

bool TListedSms::Write(std::string& Error) {
  if (FFile.empty()) return true;  // not opened: held for this run only
  std::string text;
  for (const auto& [index, pdu] : FListed) text += std::to_string(index) + " " + pdu + "\n";
  if (platform::files::ReplaceFile(FFile, text)) return true;
  Error = "cannot write " + FFile.string() + ": " + std::strerror(errno);
  return false;
}
