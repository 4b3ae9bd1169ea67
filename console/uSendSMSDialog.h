#pragma once
// "Send SMS": the administrator writes an SMS and lists its recipients (phone
// numbers, user and group aliases); Send hands it to the gateway service as
// one mail to the service's own SMTP port on this machine, from "Kavrelo
// Interface", each recipient an address at "localhost". From there it takes
// the road of any received mail.
//
// Created once by the main window; each opening is one of the three
// preparations followed by exec(). User-interface thread only; the send blocks
// it until the mail is handed over (at most the 60 s time-out).

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "uKavreloUtils.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class TDmGUIDatabase;
class TMessageBoxes;

// The To text for the recipients' entries: the phone numbers found in them
// (ExtractPhoneNumbers, no "+", no leading zeros), then each alias word
// (SplitWords) once for a user's alias and once more for a group's, as typed;
// each as "<" + local part + "@localhost>", joined by ",". Empty when there is
// no recipient.
std::string RecipientsToText(const std::vector<std::string>& entries,
                             const std::function<bool(const std::string&)>& isUserAlias,
                             const std::function<bool(const std::string&)>& isGroupAlias);

// The character count the dialog shows: characters of the text, each line
// break counting as two (CR LF).
int MessageCharacterCount(const QString& text);

class TSendSMSDialog : public QDialog {
  Q_OBJECT

 public:
  // Reads the loaded users and groups of `database`; shows its boxes through `boxes`.
  TSendSMSDialog(TDmGUIDatabase& database, TMessageBoxes& boxes, QWidget* parent = nullptr);

  // A new message: list and text emptied, recipient box "+45", "Denmark".
  void PrepareNewMessage();
  // A forward: as a new message, with the text filled in.
  void PrepareForward(const std::string& text);
  // A reply: the recipient box holds the number (not yet in the list; Send
  // adds what the box still holds) and the country box is disabled.
  void PrepareReply(const std::string& phoneNumber);

  // Refills the country box from the dialling-code table.
  void LoadCountryCombo();
  // The recipient box's text into the list, as typed; the box then holds the
  // current code again, with the cursor after it.
  void AddRecipient();

  QComboBox* contryCodeCombobox;
  QComboBox* reciepientsCombo;
  QListWidget* recipientsListBox;
  QPushButton* AddButton;
  QPushButton* DelButton;
  QPlainTextEdit* sendSMSMemo;
  QLabel* charsLeftLabel;
  QPushButton* sendButton;
  QPushButton* CancelBtn;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Prepare(const QString& recipient, const QString& text, bool countryEnabled);
  void contryCodeComboboxChange();
  void DelButtonClick();
  void sendSMSMemoChange();
  void sendButtonClick();
  // Hands the mail to the service; false and the reason on failure.
  bool SendToService(const std::string& to, std::string& error);

  TDmGUIDatabase& FDatabase;
  TMessageBoxes& FBoxes;
  TCountryCollection FCountries;
  QString FCurrentCode = "+45";
};
