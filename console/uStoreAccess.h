#pragma once
// Clear words for an administrator whose desktop user cannot use the shared
// settings store: which file, why, and which group grants access. The store
// reads a file it may not read as empty, so the console checks its files
// itself once at start-up; a write the store refuses reaches the window as a
// platform::registry::StoreError and is shown with the same words.

#include <QString>

#include <filesystem>
#include <string>

// The store files the console reads and writes: the settings key and the
// service-communication key.
std::filesystem::path SettingsStoreFile();
std::filesystem::path ServiceCommunicationStoreFile();

// The sentence for the first store file (or, for a file not yet made, its
// folder) that this user cannot read and write; empty when all can be used.
QString StoreAccessProblem();

// The sentence for a refused access to `file`, with the errno or the store's
// own failure text.
QString StoreAccessText(const std::filesystem::path& file, const QString& reason);

// The sentence for a store write that failed with this text.
QString StoreWriteFailedText(const std::string& failure);
