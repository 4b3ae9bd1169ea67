/*
 * Finds the two store files through their registry keys' file paths and turns access failures into
 * messages for an administrator. StoreAccessProblem checks each file for read and write access,
 * climbing to the nearest folder that exists when the file is missing, and stops at the first real
 * error. Both message builders end with GroupAdvice, so each message names the group to join.
 */
#include "uStoreAccess.h"

#include <cerrno>
#include <cstring>

#include "Registry.h"
#include "RootAccess.h"
#include "uQtText.h"

std::filesystem::path SettingsStoreFile() {
  return platform::registry::Key("SOFTWARE\\Ovrak\\Kavrelo").FilePath();
}

std::filesystem::path ServiceCommunicationStoreFile() {
  return platform::registry::Key("SOFTWARE\\Ovrak\\Kavrelo\\ServiceCommunication").FilePath();
}

namespace {

// The group sentence that follows every access problem.
QString GroupAdvice() {
  const std::string group = platform::RootGroupName();
  const QString user = ToQString(platform::CurrentUserName());
  // An empty group name is taken to mean the store's folder has not been made.
  if (group.empty())
    return QStringLiteral("The store's folder does not exist yet; it is made when the service is installed.");
  return QStringLiteral("The store is shared with the administrators' group \"%1\". The user \"%2\" must be a "
                        "member of that group (log in again after being added).")
      .arg(ToQString(group), user);
}

}  // namespace

QString StoreAccessText(const std::filesystem::path& file, const QString& reason) {
  return QStringLiteral("The settings store file\r\n%1\r\ncannot be read and written by the console: %2.\r\n%3")
      .arg(ToQString(file.string()), reason, GroupAdvice());
}

QString StoreAccessProblem() {
  for (const std::filesystem::path& file : {SettingsStoreFile(), ServiceCommunicationStoreFile()}) {
    std::filesystem::path target = file;
    int error = platform::FileAccessError(target, true);
    // A file not made yet is made in the nearest folder that exists.
    while (error == ENOENT && target.has_parent_path() && target != target.parent_path()) {
      target = target.parent_path();
      error = platform::FileAccessError(target, true);
    }
    // ENOENT all the way up is not reported; any other error on the settings file returns before
    // the second file is checked.
    if (error != 0 && error != ENOENT) return StoreAccessText(target, QString::fromLocal8Bit(std::strerror(error)));
  }
  return {};
}

QString StoreWriteFailedText(const std::string& failure) {
  return QStringLiteral("The settings could not be saved: %1.\r\n%2").arg(ToQString(failure), GroupAdvice());
}
