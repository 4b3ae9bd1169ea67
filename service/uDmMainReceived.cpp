// Received SMS: stored, logged, acted on (commands run, forwards by SMS and
// mail to the users and groups it names and to those with the alias "*"),
// then deleted from the modem.
#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "u7bitAlphabet.h"
#include "uCommandLauncher.h"
#include "KavreloRoot.h"
#include "uDmMain.h"
#include "uPduCreator.h"
#include "uUtf8.h"

namespace {

std::string CommandResultText(int32_t Code) {
  switch (Code) {
    case crStarted:
      return "Execution succeeded";
    case crOutOfResources:
      return "The system is out of memory or resources";
    case crInvalidExecutable:
      return "The executable file is invalid (non-Win32 .exe or error in .exe image)";
    case crFileNotFound:
      return "The specified file was not found";
    case crPathNotFound:
      return "The specified path was not found";
    default:
      return "Execution failed, unknown error";
  }
}

// A received SMS listed before: the modem marks every listed SMS read.
constexpr int kReceivedRead = 1;

// The status of a row whose SMS could not be kept for sending.
constexpr int32_t kStatusNotBuilt = 3000;

// "1,2,3": the MessageIds a look-up or a log entry names.
std::string CommaJoined(const std::vector<int32_t>& Ids) {
  std::string text;
  for (const int32_t id : Ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

const std::string kRecordLost = "Modem: The SMS read on the SIM that are not the gateway's are not kept for a restart";

}  // namespace

void TdmMain::StartLeftAloneSms() {
  const auto folder = platform::KavreloRoot() / "run";
  std::error_code made;
  std::filesystem::create_directories(folder, made);  // a failure shows at the first write
  FRecordWriteFailed = false;
  FReadTurnedAway = false;
  FFullWarned = false;
  FSimKnown = false;
  FSetUpQueued = false;
  FListedAtStop = 0;
  FStoredThisRun.clear();
  FForwardsWaitingNow.clear();
  {
    TLockGuard guard(FModemSmsLock);
    FWaitingForwards.clear();
  }
  {
    TLockGuard guard(FReadListingLock);
    FSimCheck = TSimCheck::Unknown;
    FSimIdentity.clear();
    FSetUpAlone.clear();
    FNoCommands.clear();
    FMetInReadListing.clear();
    FLeftAlone.clear();
    FNewlyLeftAlone.clear();
  }
  const auto file = folder / "Kavrelo30.leftalone";
  const auto legacy = folder / "Kavrelo30.listed";
  TLeftAloneSms::TOpened opened;
  LeftAloneSms.Open(file, legacy, opened);
  // Losing nothing the gateway owes comes first; running a command for a
  // phone's old SMS never happens.
  const std::string then =
      "The read SMS on the SIM that it may have named as another's are taken as the gateway's: they are stored, "
      "forwarded and deleted, but no command runs for them.";
  ReportSetAside(file, opened.Report, then);
  ReportSetAside(legacy, opened.LegacyReport, then);
  if (!opened.Error.empty()) {
    Log(kRecordLost, llWarning,
        "The read SMS on the SIM are taken as the gateway's, without their commands.\r\n"
        "Hint: Make sure that the service may create and write files in the folder run/ of its root folder.\r\n" +
            opened.Error);
  }
}

void TdmMain::RecordFailed(const std::string& Error, const std::string& Then) {
  if (FRecordWriteFailed.exchange(true)) return;
  Log(kRecordLost, llWarning,
      Then + "\r\nHint: Make sure that the service may create and write files in the folder run/ of its root "
             "folder.\r\n" +
          Error);
}

void TdmMain::RecordFailed(const std::string& Error) {
  RecordFailed(Error,
               "A stop or a crash may handle an SMS stored since then again: store it a second time, or do its "
               "forwards and commands again.");
}

void TdmMain::LeaveAlone(const TLeftAloneSms::TSms& Sms) {
  TLockGuard guard(FReadListingLock);
  if (FLeftAlone.insert(Sms).second) FNewlyLeftAlone.push_back(Sms.first);
}

void TdmMain::ModemSIMIdentity(const std::string& identity) {
  const bool hasSim = LeftAloneSms.HasSim();
  const std::string sim = LeftAloneSms.Sim();
  TSimCheck check;
  // An identity not told matches none: the SIM may be another.
  if (hasSim && (identity.empty() || sim.empty())) {
    check = TSimCheck::Untold;
  } else if (hasSim) {
    check = identity == sim ? TSimCheck::Known : TSimCheck::Fresh;
  } else if (LeftAloneSms.Legacy()) {
    check = TSimCheck::Legacy;
  } else {
    // A record set aside whole tells no SIM: its SMS are taken as the gateway's.
    check = LeftAloneSms.Doubtful() ? TSimCheck::Known : TSimCheck::Fresh;
  }
  if (hasSim && check == TSimCheck::Fresh) {
    Log("Modem: The SIM is not the one the service last read SMS on", llInformation,
        "The SMS read on it before the service lists it are left alone.");
  }
  TLockGuard guard(FReadListingLock);
  FSimCheck = check;
  FSimIdentity = identity;
  FSetUpAlone.clear();
}

void TdmMain::ModemMessagesListed(int status, bool whole) {
  if (status != kReceivedRead) return;
  // Switched off meanwhile: some of its messages were not looked at.
  const bool looked = CopySettings().getIncommingMessages && !FReadTurnedAway.exchange(false);
  std::set<TLeftAloneSms::TSms> met;
  std::set<TLeftAloneSms::TSms> setUpAlone;
  std::vector<int> newly;
  std::string identity;
  bool setUp = false;
  {
    TLockGuard guard(FReadListingLock);
    met.swap(FMetInReadListing);
    newly.swap(FNewlyLeftAlone);
    // Those no longer there need no note.
    if (whole && looked) std::erase_if(FLeftAlone, [&](const TLeftAloneSms::TSms& each) { return met.count(each) == 0; });
    setUp = !FSimKnown && FSimCheck != TSimCheck::Unknown;
    if (setUp) {
      setUpAlone.swap(FSetUpAlone);
      identity = FSimIdentity;
      // A listing that was not whole, or not all looked at, decides nothing.
      if (!whole || !looked) FSimCheck = TSimCheck::Unknown;
    }
  }
  std::string error;
  if (setUp) {
    if (whole && looked && !LeftAloneSms.Reset(identity, setUpAlone, met, error)) {
      // Without the record a crash would leave the gateway's SMS read and
      // taken for another's at the next start: nothing unread is listed.
      RecordFailed(error,
                   "No received SMS is read until the record can be written; the SMS wait on the SIM meanwhile.");
      TLockGuard guard(FReadListingLock);
      FSimCheck = TSimCheck::Unknown;
    } else if (whole && looked) {
      FSimKnown = true;
      FRecordWriteFailed = false;
      Modem->getMessagesPDU();
      Modem->GetStorage();
    }
    // Judged again at the next try.
    if (!FSimKnown) FSetUpQueued = false;
  } else if (whole && looked && FSimKnown && !LeftAloneSms.KeepOnly(met, error)) {
    RecordFailed(error);
  }
  if (newly.empty()) return;
  std::string indexes;
  for (int index : newly) indexes += (indexes.empty() ? "" : ", ") + std::to_string(index);
  Log("Modem: SMS messages read before the service listed them are left alone on the modem (" +
          std::to_string(newly.size()) + ")",
      llInformation,
      "They were read on another device or by another program, so they are not the gateway's: they are neither "
      "stored, forwarded, acted on nor deleted.\r\nIndexes: " +
          indexes);
}

void TdmMain::ModemStorage(int used, int total) {
  const std::size_t alone = LeftAloneSms.Count();
  if (total <= 0 || used < 0 || alone == 0) return;
  const int room = std::max(total - used, 0);
  // Nearly full: a tenth or less of the store is left.
  if (room * 10 > total || FFullWarned.exchange(true)) return;
  Log("Modem: The SIM is nearly full, and holds SMS the service leaves alone", llWarning,
      "Left alone: " + std::to_string(alone) + "\r\n" + "Room left: " + std::to_string(room) + " of " +
          std::to_string(total) + "\r\n" +
          "The SMS read before the service listed them are not the gateway's, and it never deletes them; once the "
          "SIM is full no SMS is received.\r\nHint: Delete them from the SIM with a phone, or save them elsewhere.");
}

void TdmMain::ModemMessageDeleted(int index) {
  {
    TLockGuard guard(FModemSmsLock);
    const auto found = FModemSms.find(index);
    if (found != FModemSms.end() && found->second.State == TModemSms::Stored) FModemSms.erase(found);
  }
  std::string error;
  if (!LeftAloneSms.Deleted(index, error)) RecordFailed(error);
}

void TdmMain::RemoveUnsentForwards(const TLeftAloneSms::TSms& Sms, const TPDUMetaData& Decoded) {
  const std::vector<int32_t> noted = LeftAloneSms.Forwards(Sms);
  if (noted.empty()) return;
  // Those the journal sends, or whose answer is on its way to the row, stay.
  std::set<int32_t> underWay;
  for (const int32_t id : SendJournal.PendingMessages()) underWay.insert(id);
  for (const TSendJournal::TAnswer& answer : SendJournal.Owed()) underWay.insert(answer.MessageID);
  for (const TStatusBacklog::TChange& change : StatusBacklog.Pending()) underWay.insert(change.MessageID);
  TOutgoingMessageArr rows;
  dmDatabase->GetOutgoingMessages(CommaJoined(noted), rows);
  std::erase_if(rows, [&](const TOutgoingMessage& row) { return underWay.count(row.MessageID) > 0 || row.Status != 0; });
  // A MessageID is noted before its row is stored: after a kill in between
  // the next run may have given it to another message (a mail's row, say),
  // so only a row that is this SMS's forward goes, as SendSms writes it.
  std::vector<int32_t> others;
  std::erase_if(rows, [&](const TOutgoingMessage& row) {
    std::string from = row.FromAddress;
    while (!from.empty() && from.back() == ' ') from.pop_back();
    const bool forward = row.RefID == -1 && row.IndexNumber == 1 && row.MailCommands.empty() &&
                         from == Decoded.SenderNumber && row.Body == Decoded.UserDataText;
    if (!forward) others.push_back(row.MessageID);
    return !forward;
  });
  if (!others.empty()) {
    Log("Modem: A forward's noted MessageId belongs to another message, whose row is kept", llInformation,
        "MessageIds: " + CommaJoined(others) + "\r\nA stop or a crash came before the forward's row was stored.");
  }
  if (rows.empty()) return;
  std::vector<int32_t> ids;
  for (const TOutgoingMessage& row : rows) ids.push_back(row.MessageID);
  const bool removed = dmDatabase->RemoveOutgoingMessages(rows);
  Log(removed ? "Modem: Forwards of an SMS that a stop or a crash kept from being sent were removed"
              : "Modem: Forwards of an SMS that a stop or a crash kept from being sent could not be removed",
      removed ? llWarning : llError,
      "MessageIds: " + CommaJoined(ids) + "\r\nThe SMS is handled again, and its forwards are stored and sent anew.");
}

void TdmMain::QueueSetUpListing() {
  if (!CopySettings().getIncommingMessages || FSetUpQueued.exchange(true)) return;
  Modem->GetSIMIdentity();
  Modem->getReadMessagesPDU();
}

void TdmMain::ListReceivedMessages() {
  if (!CopySettings().getIncommingMessages) return;
  if (!FSimKnown) {
    QueueSetUpListing();
    return;
  }
  Modem->getMessagesPDU();
  Modem->getReadMessagesPDU();
  if (LeftAloneSms.Count() > 0) Modem->GetStorage();
}

void TdmMain::ListReadAtSetUp() {
  if (FListReadAtSetUp.exchange(false)) QueueSetUpListing();
}

void TdmMain::ListKeptReceived() {
  SendWaitingForwards();
  if (!FKeptOnModem.exchange(false)) return;
  FStoreFailing = false;
  if (CopySettings().getIncommingMessages && FSimKnown) Modem->getReadMessagesPDU();
}

void TdmMain::ModemNewMessage(const std::string&, int) {
  // Before the SIM's read SMS are judged, the first listing lists it.
  if (CopySettings().getIncommingMessages && FSimKnown) Modem->getMessagesPDU();
}

TdmMain::TModemSms TdmMain::KnownSms(int Index, const std::string& Pdu) {
  TLockGuard guard(FModemSmsLock);
  const auto found = FModemSms.find(Index);
  return found != FModemSms.end() && found->second.Pdu == Pdu ? found->second.State : TModemSms::Unknown;
}

void TdmMain::RememberSms(int Index, const std::string& Pdu, TModemSms State) {
  TLockGuard guard(FModemSmsLock);
  FModemSms[Index] = {Pdu, State};
}

void TdmMain::KeepOnModem(int Index, const std::string& Pdu) {
  RememberSms(Index, Pdu, TModemSms::Kept);
  FStoreFailing = true;
  FKeptOnModem = true;
}

void TdmMain::ModemMessageReceived(int index, int status, const std::string&, int, const std::string& pdu) {
  const TSettings settings = CopySettings();
  if (!settings.getIncommingMessages) {
    if (status == kReceivedRead) FReadTurnedAway = true;
    return;
  }

  // The modem marks every listed SMS read, and the service deletes each one
  // it stores only after storing it: a read one not recorded as another's is
  // still here because its delete is still queued, because a run ended
  // before it, or because its store failed.
  const bool listedBefore = status == kReceivedRead;
  const TLeftAloneSms::TSms listed{index, pdu};
  bool noCommands = false;
  if (listedBefore) {
    bool alone = false;
    {
      TLockGuard guard(FReadListingLock);
      FMetInReadListing.insert(listed);
      if (!FSimKnown) {
        const bool recorded = LeftAloneSms.Contains(listed);
        const bool doubtful = LeftAloneSms.Doubtful();
        switch (FSimCheck) {
          case TSimCheck::Unknown:
            return;  // not judged yet: the first listing comes after the SIM's identity
          case TSimCheck::Fresh:
            alone = true;
            break;
          case TSimCheck::Known:
            alone = recorded;
            noCommands = !alone && doubtful;
            break;
          case TSimCheck::Untold:
            // The record's SMS left alone are known by their PDUs; any
            // other read SMS it notes nothing of may be a phone's on
            // another SIM.
            alone = recorded;
            noCommands = !alone && LeftAloneSms.Note(listed) == TLeftAloneSms::TNote::None;
            break;
          case TSimCheck::Legacy:
            alone = !LeftAloneSms.InLegacyList(listed) && !doubtful;
            noCommands = !alone && doubtful && !LeftAloneSms.InLegacyList(listed);
            break;
        }
        if (alone) FSetUpAlone.insert(listed);
        if (noCommands) FNoCommands.insert(listed);
      } else {
        alone = LeftAloneSms.Contains(listed);
        noCommands = FNoCommands.count(listed) > 0;
      }
    }
    if (alone) {
      LeaveAlone(listed);
      return;
    }
  }
  const TModemSms known = KnownSms(index, pdu);
  // Its delete is on its way, or its forwards wait for the tick that sends them.
  if (listedBefore && (known == TModemSms::Stored || known == TModemSms::Waiting)) return;
  if (listedBefore && FStoreFailing) {
    FKeptOnModem = true;
    return;
  }
  // Each kept SMS is logged when it is first met in this run, not at every retry.
  const bool report = known != TModemSms::Kept;

  TPDUMetaData sms;
  const bool decoded = DmPDUMetaData->DecodeDeliver(pdu, sms);
  // One that cannot be decoded is kept as a row with the raw PDU as its text,
  // so nothing received is lost, and deleted, so it is not met again at every
  // listing.
  const std::string text = decoded ? sms.UserDataText : pdu;
  if (!decoded && report) {
    Log("Modem: SMS message could not be decoded", llError,
        "Index: " + std::to_string(index) + "\r\n" + "Reason: " + DmPDUMetaData->LastError() + "\r\n" + "PDU: " + pdu);
  }
  // Until it is stored it stays on the modem, and a later listing stores it.
  auto keep = [&] {
    if (report) {
      Log("Modem: SMS message could not be stored, it stays on the modem until the database takes it", llError,
          "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text);
    }
    KeepOnModem(index, pdu);
  };

  // A read SMS may be one an earlier run stored: the record notes each one
  // it stored, that very one (an SMS alike, from the same sender with the
  // same text and time, is another). A run that ended before its forwards
  // were kept has them done again; one that ended later only its delete.
  bool storedBefore = false;
  if (listedBefore) {
    using TNote = TLeftAloneSms::TNote;
    const TNote note = LeftAloneSms.Note(listed);
    bool handled = note == TNote::Done;
    storedBefore = note == TNote::Stored;
    // One about to be stored when the run ended, or a record that does not
    // note every SMS stored: the database tells whether it was stored. The
    // note counts the rows alike (an SMS sent twice, or one deleted from
    // that index before) the table held before its store, so only one more
    // is its own; the rows this run stored are not. A note of the last
    // version, or no note, has only whether one alike is there.
    if (note == TNote::Handling || (note == TNote::None && !FSimKnown && !LeftAloneSms.Noted())) {
      const int count = dmDatabase->CountIncomingMessages(sms.SenderNumber, text, sms.ServiceCenterTimestamp);
      if (count < 0) {  // reported by the database module
        keep();
        return;
      }
      const int before = note == TNote::Handling ? LeftAloneSms.AlikeBefore(listed) : -1;
      const auto ours = FStoredThisRun.find({sms.SenderNumber, text, sms.ServiceCenterTimestamp});
      const int earlier = count - (ours == FStoredThisRun.end() ? 0 : ours->second);
      if (earlier > std::max(before, 0)) (note == TNote::Handling ? storedBefore : handled) = true;
    }
    // One that could not be decoded has no forwards: only its delete is left.
    if (handled || (storedBefore && !decoded)) {
      // Stored and handled by an earlier run, which ended before its delete.
      Log("Modem: SMS message was stored before, it is deleted from the modem", llInformation,
          "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text);
      RememberSms(index, pdu, TModemSms::Stored);
      Modem->DeleteMessage(index);
      return;
    }
    if (storedBefore) {
      RemoveUnsentForwards(listed, sms);
      Log("Modem: SMS message was stored before a stop or a crash ended its handling, it is handled again",
          llWarning,
          "Index: " + std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text +
              "\r\n" + "Its forwards and commands may have gone out once before.");
    }
  }

  // From before its store to the end of its forwards the SMS is noted, so a
  // kill in between stores it once and does its forwards again rather than
  // lose them, and a kill after only deletes it.
  std::string error;
  if (!storedBefore) {
    // The note counts the rows alike before its store: the start tells its
    // own row by one more.
    const int alike = dmDatabase->CountIncomingMessages(sms.SenderNumber, text, sms.ServiceCenterTimestamp);
    if (alike < 0) {  // reported by the database module
      keep();
      return;
    }
    if (!LeftAloneSms.BeginHandling(listed, alike, error)) RecordFailed(error);
    if (!StoreReceived(sms.SenderNumber, text, sms.ServiceCenterTimestamp)) {
      LeftAloneSms.NotStored(listed);
      keep();
      return;
    }
    // Counted while an earlier run's note may still be judged by them; only
    // that run's notes of SMS about to be stored are (and, before the SIM is
    // judged, a record without notes).
    if (!FSimKnown || LeftAloneSms.HandlingNoted(listed)) {
      ++FStoredThisRun[{sms.SenderNumber, text, sms.ServiceCenterTimestamp}];
    } else {
      FStoredThisRun.clear();
    }
    if (!LeftAloneSms.Stored(listed, error)) RecordFailed(error);
  }
  auto ended = [&] {
    std::string failure;
    if (!LeftAloneSms.EndHandling(listed, failure)) RecordFailed(failure);
  };
  RememberSms(index, pdu, TModemSms::Stored);
  if (!decoded) {
    ended();
    Modem->DeleteMessage(index);
    return;
  }
  Log("Modem: SMS message received (+" + sms.SenderNumber + ") (" + sms.UserDataText + ")", llInformation,
      TDmPDUMetaData::DescribeDeliver(sms));
  const bool useCommands = settings.UseCommands && !noCommands;
  if (settings.UseCommands && noCommands) {
    Log("Modem: No command runs for an SMS that may have been read on another device", llInformation,
        "The service cannot tell whether this read SMS was read on another device (the record of the SMS read on "
        "the SIM before the service listed them was damaged, or the modem did not tell the SIM's identity), so it "
        "is handled as the gateway's, without its commands.\r\nIndex: " +
            std::to_string(index) + "\r\n" + "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + text);
  }

  // From here on commands may run and forwards go out; whatever fails later,
  // the SMS is deleted, so a new listing never runs or sends anything twice.
  FForwarding = listed;
  FForwardsWaitingNow.clear();
  try {
    const std::string word = FirstWord(sms.UserDataText);
    if (useCommands && dmDatabase->IsCommandAlias(word)) {
      const TCommand command = dmDatabase->FindCommand(word);
      if (dmDatabase->CheckCommandPermission(command, sms.SenderNumber)) RunCommand(command, sms);
    }
    if (dmDatabase->IsUserAlias(word)) ForwardSmsToUser(dmDatabase->FindUser(word), sms);
    if (dmDatabase->IsGroupAlias(word)) ForwardSmsToGroup(dmDatabase->FindGroup(word), sms);
    if (useCommands) {
      TCommands commands;
      dmDatabase->GetWildcardCommands(commands);
      for (const TCommand& command : commands) {
        if (dmDatabase->CheckCommandPermission(command, sms.SenderNumber)) RunCommand(command, sms);
      }
    }
    TUsers users;
    dmDatabase->GetWildcardUsers(users);
    for (const TUser& user : users) ForwardSmsToUser(user, sms);
    TGroups groups;
    dmDatabase->GetWildcardGroups(groups);
    for (const TGroup& group : groups) ForwardSmsToGroup(group, sms);
  } catch (const std::exception& e) {
    Log("Modem: Handling of SMS message failed", llError,
        "Sender: " + sms.SenderNumber + "\r\n" + "Message: " + sms.UserDataText + "\r\n" + "Error: " + e.what());
  }
  FForwarding.reset();
  if (!FForwardsWaitingNow.empty()) {
    // Its handling ends, and it is deleted, once they are queued: a stop or
    // a crash before then handles it again.
    TLockGuard guard(FModemSmsLock);
    FWaitingForwards[listed] = std::move(FForwardsWaitingNow);
    FForwardsWaitingNow.clear();
    FModemSms[index] = {pdu, TModemSms::Waiting};
    return;
  }
  // Its forwards are kept now (the rows and the send journal, the outbox).
  ended();
  Modem->DeleteMessage(index);
}

void TdmMain::SendWaitingForwards() {
  std::map<TLeftAloneSms::TSms, std::vector<TWaitingForward>> waiting;
  {
    TLockGuard guard(FModemSmsLock);
    waiting.swap(FWaitingForwards);
  }
  for (auto& [sms, forwards] : waiting) {
    std::vector<TWaitingForward> left;
    std::vector<int32_t> ids;
    for (TWaitingForward& forward : forwards) {
      // One try per tick while the disk is full: each is logged by the journal.
      if (!left.empty()) {
        left.push_back(std::move(forward));
      } else if (QueueRowsParts({forward.Row}, forward.Parts)) {
        ids.push_back(forward.Row.MessageID);
      } else if (SendJournal.Failed()) {
        left.push_back(std::move(forward));
      } else {
        // Not for the disk: it cannot be kept for sending at all.
        RecordStatus(forward.Row.MessageID, -1, kStatusNotBuilt);
      }
    }
    if (!ids.empty()) {
      Log("Modem: Forwards of an SMS that waited for the list of queued SMS are queued", llInformation,
          "MessageIds: " + CommaJoined(ids) + "\r\nIndex: " + std::to_string(sms.first) +
              (left.empty() ? "" : "\r\nOthers still wait: " + std::to_string(left.size())));
    }
    if (!left.empty()) {
      TLockGuard guard(FModemSmsLock);
      FWaitingForwards[sms] = std::move(left);
      continue;
    }
    std::string error;
    if (!LeftAloneSms.EndHandling(sms, error)) RecordFailed(error);
    RememberSms(sms.first, sms.second, TModemSms::Stored);
    Modem->DeleteMessage(sms.first);
  }
}

bool TdmMain::StoreReceived(const std::string& sender, const std::string& text,
                            const std::string& serviceCentreTime) {
  return dmDatabase->AddIncomingMessage(sender, text, serviceCentreTime) == TStoreResult::Stored;
}

void TdmMain::RunCommand(const TCommand& command, const TPDUMetaData& SMS) {
  const std::time_t time = std::time(nullptr);
  std::string parameters;
  const int32_t code = ExecuteCommand(command, SMS, parameters);
  const std::string text = CommandResultText(code);
  Log("Executed command (" + command.commandAlias + ") (" + text + ")", code == crStarted ? llInformation : llError,
      "Successfully executed command\r\nCommand alias: " + command.commandAlias + "\r\n" +
          "Executeable: " + command.commandExecutable + "\r\n" + "Execution parameter: " + parameters + "\r\n" +
          "Return message: " + text + "\r\n" + "Executed from phone: " + SMS.SenderNumber + "\r\n" +
          "Execution Message: " + SMS.UserDataText);
  dmDatabase->UpdateCommandExecution(command, SMS.SenderNumber, time, SMS.UserDataText, text);
}

void TdmMain::ForwardSmsToUser(const TUser& user, const TPDUMetaData& SMS) {
  if (user.smsOnSms) SendSms(SMS.UserDataText, SMS.SenderNumber, user.userPhone);
  if (user.mailOnSms) {
    SendMail(user.userMail, "(Kavrelo) SMS from: " + SMS.SenderNumber + " (" + Utf8Left(SMS.UserDataText, 10) + "...)",
                    "Message:\r\n" + SMS.UserDataText);
  }
}

void TdmMain::ForwardSmsToGroup(const TGroup& group, const TPDUMetaData& SMS) {
  TUsers members;
  dmDatabase->GetGroupUsers(group, members);
  // Every SMS goes out before the first mail.
  if (group.smsOnSms) {
    for (const TUser& member : members) SendSms(SMS.UserDataText, SMS.SenderNumber, member.userPhone);
  }
  if (group.mailOnSms) {
    for (const TUser& member : members) {
      SendMail(member.userMail,
                      "(Kavrelo) SMS from: " + SMS.SenderNumber + " (" + Utf8Left(SMS.UserDataText, 10) + "...)",
                      "Message:\r\n" + SMS.UserDataText);
    }
  }
}

void TdmMain::SendSms(const std::string& Text, const std::string& FromAddress, const std::string& PhoneNumber) {
  TOutgoingMessage row;
  row.RefID = -1;
  row.IndexNumber = 1;
  row.FromAddress = FromAddress;
  row.PhoneNumber = PhoneNumber;
  row.Body = Text;
  row.SequenceCriteria = 0;
  row.Status = 0;
  row.StatusTime = std::time(nullptr);
  row.MessageID = dmDatabase->NextMessageID();
  row.GroupID = dmDatabase->NextGroupID();
  // Noted before the row is there: a kill before its send reaches the
  // journal leaves a row that the handling done again removes.
  std::string error;
  if (FForwarding && row.MessageID >= 0 && !LeftAloneSms.Forward(*FForwarding, row.MessageID, error))
    RecordFailed(error);
  // Only a stored row is sent, so every PDU has a row for its feedback.
  if (row.MessageID < 0 || row.GroupID < 0 || !dmDatabase->AddOutgoingMessage(row)) return;

  const TPhoneNumberList numbers = ExtractPhoneNumbers(PhoneNumber);
  if (numbers.empty()) return;  // stays with status 0
  // One SMS, never split: cut to what one SMS carries.
  const std::string text = CopySettings().AllowReturnChars ? Text : CleanText(Text);
  TOutgoingMessage target = row;
  target.PhoneNumber = numbers.front();
  const TMessageArray parts{Gsm7Left(text, TPduCreator::kMaxSeptets)};
  if (!FForwarding) {
    QueueMessageParts(target, parts);
    return;
  }
  if (QueueRowsParts({target}, parts)) return;
  if (!SendJournal.Failed()) {
    RecordStatus(target.MessageID, -1, kStatusNotBuilt);
    return;
  }
  // The send journal is not kept on disk for now: the row waits at status
  // 0, and its SMS on the modem, until the tick queues it.
  FForwardsWaitingNow.push_back({target, parts});
  Log("Modem: A forward of a received SMS waits until the list of queued SMS can be written to disk", llWarning,
      "MessageId: " + std::to_string(row.MessageID) + "\r\n" + "Phonenumber: " + target.PhoneNumber + "\r\n" +
          "Sender: " + FromAddress + "\r\n" + "Message: " + Text +
          "\r\nThe SMS stays on the modem until its forwards are queued; a stop or a crash before then handles it "
          "again.");
}
