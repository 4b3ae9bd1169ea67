#pragma once
// What the user, group and command editors share: the one error text that
// gathers every broken rule, the alias rules, the sentence for a failed write,
// and the grid of users that the group and command editors show.

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "uKavreloUtils.h"

class QHBoxLayout;
class QPushButton;
class QTableWidget;
class QWidget;

inline constexpr const char* kRejectedHeader = "Could not complete your request, some input data was not accepted:\r\n";
inline constexpr const char* kTableFailure =
    "Kavrelo was unable to connect to a reuired table.\r\nYour database might not contain the table or it may have "
    "been modified.";
inline constexpr const char* kFirstCharacterRule =
    "- First character of alias cannot be any of the charachters: [+][0..9]";
inline constexpr const char* kWildcardRule =
    "- When using the wildcard character as an alias, use no other charachters in alias.";
inline constexpr const char* kAliasExistsRule = "- The specified alias already exists.";
inline constexpr const char* kNoUsersDefined = "No users defined...";

// The member and permission picker as an editor uses it: shows the picker
// modally on `ids`; true with the edited list in `ids` after Apply, false with
// `ids` unchanged after Cancel. The main window sets it when it creates the
// editors.
using TPickUsers = std::function<bool(QWidget* owner, TUserIds& ids)>;

// The rules of one Add or Update, tested in their fixed order.
class TRuleMessage {
 public:
  // Appends CR LF and the rule's text when it failed.
  void Check(bool failed, const char* text) { Check(failed, std::string(text)); }
  void Check(bool failed, const std::string& text);
  bool Failed() const { return FFailed; }
  // The header line, then each failed rule on a line of its own.
  const std::string& Text() const { return FText; }

 private:
  std::string FText = kRejectedHeader;
  bool FFailed = false;
};

// The alias begins with "+" or a digit.
bool AliasStartsWithNumber(const std::string& alias);
// The alias begins with "*" and is more than that.
bool AliasMisusesWildcard(const std::string& alias);

// Shows `users` in the four columns "Alias", "Name", "E-Mail", "Phone Number",
// each row's user id in column 0 (Qt::UserRole); no user gives one row reading
// "No users defined..." that carries no id.
void FillUsersGrid(QTableWidget* grid, const TUsers& users);
// The editor's button row: "Add" (the default button) and "Cancel", kept to
// the right; the two buttons are made on `owner` and handed back.
QHBoxLayout* NewAddCancelBar(QWidget* owner, QPushButton*& addButton, QPushButton*& cancelButton);
// A grid for FillUsersGrid: whole rows selected, not editable.
QTableWidget* NewUsersGrid(QWidget* parent);
// The user id of the top selected row; false for the text row or no selection.
bool SelectedUserId(const QTableWidget* grid, int32_t& userId);
