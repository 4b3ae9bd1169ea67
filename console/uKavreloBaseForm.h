#pragma once
// The console's only main window: the feature tree on the left, the six pages
// on the right (switched only through the tree), menus, tool bar and status
// bar. FormCreate runs the whole start-up behind a splash window: settings,
// database connection (offering the data-source and create-tables dialogs),
// every dialog created once, the lists loaded, the 1 s update timer started.
//
// Everything here runs on the user-interface thread, except the service
// start/stop worker (uServiceController.h), whose end is posted back to it.
//
// How the other parts of the console slot in:
// - Pages: each page of MainPageControl, UsersPageControl and
//   SettingsPageControl is an empty QWidget with a QVBoxLayout (no margins);
//   the main pages start with their header label. Each page's unit fills its
//   own page with its grid, menus and loader: TMessagePages (inbox, outbox),
//   TAccountsPages (users, groups), TCommandsPage, TSettingsPages, TLogPage,
//   made in CreatePages() (uBaseFormPages.cpp) on the database module, the
//   message boxes and their page widgets. The window calls into them; they
//   answer through Qt signals and their buttons, never through the window.
// - The feature tree dispatches on the TFeatureNode each item carries.
// - Dialogs: created once by the start-up steps CreateViewers(),
//   CreateEditorDialogs() and CreateModemDialogs(), parented to this window,
//   and handed to the pages that open them.
// - The database module and the message boxes: DmGUIDatabase() and Boxes().

#include <QAbstractButton>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "uDmGUIDatabase.h"
#include "uLogFile.h"
#include "uMessageBoxes.h"

class QAction;
class QLabel;
class QMenu;
class QTabWidget;
class QTableView;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

class TAboutDialog;
class TCNMIDialog;
class TCreateTablesDialog;
class TDatabaseSetupDialog;
class TEditCommandDialog;
class TEditGroupDialog;
class TEditUserDialog;
class TMailForwardingOptionsDialog;
class TPINLockUnlockSIMForm;
class TSendSMSDialog;
class TServiceController;
class TSplashScreen;
class TStatusPanels;
class TViewInboxMailForm;
class TViewLogMessageForm;
class TViewOutboxMailForm;
class TAccountsPages;
class TCommandsPage;
class TControlClient;
class TLogPage;
class TMessagePages;
class TSettingsPages;

// The nodes of the feature tree, in item order (the absolute item index);
// each item carries its node as Qt::UserRole data.
enum TFeatureNode {
  fnInbox = 0,
  fnOutbox = 1,
  fnAccounts = 2,
  fnUsers = 3,
  fnGroups = 4,
  fnSettings = 5,
  fnDatabase = 6,  // 6..12: the settings sub-pages in order
  fnSmtp = 7,
  fnCommandSettings = 8,
  fnModem = 9,
  fnMessages = 10,
  fnMessageFormat = 11,
  fnLogSettings = 12,
  fnCommands = 13,
  fnLog = 14,
  fnNodeCount = 15,
};

class TBaseForm : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window's frame (what a designer would lay out). The boxes must
  // outlive the window. Nothing is read or connected before FormCreate.
  explicit TBaseForm(TMessageBoxes& boxes, QWidget* parent = nullptr);
  ~TBaseForm() override;

  // The start-up: the 21 steps, behind the splash window. The caller shows
  // the window afterwards.
  void FormCreate();

  TDmGUIDatabase& DmGUIDatabase() { return *FDatabase; }
  TMessageBoxes& Boxes() { return FBoxes; }

  // ---- Navigation ----

  // Selects the tree node with that absolute index; the selection shows its page.
  void SelectFeature(int node);
  // The absolute index of the selected node; -1 when none.
  int SelectedFeature() const;

  // ---- Service, status bar, timer (uBaseFormStatus.cpp) ----

  // The start/stop worker's controller.
  TServiceController& ServiceController() { return *FServiceController; }

  void ToggleService();
  void UpdateServiceStatus();
  void UpdateSignalQuality();
  void AppUpdateTimer();

  // ---- Small windows ----

  void RunOstrel1Click();
  void OpenSupportWebsite();
  void ShowAbout();

  // ---- The pages and what the window does for them (uBaseFormPages.cpp) ----

  void CreatePages();
  void ShowSettings();
  void ResetLogPage();
  void CreateViewers();
  void CreateMailForwardingOptions();
  void SetupControlClient();
  void SetupConnection();
  void CreateTables();
  void LockUnlockSIM();

  // ---- Owned by the dialogs (uBaseFormDialogs.cpp) ----

  void CreateEditorDialogs();
  void CreateModemDialogs();
  // File > New > "SMS Message": prepares the Send SMS dialog for a new message.
  void PrepareNewMessage();
  // The Send SMS dialog, modal, as it was prepared.
  void ShowSendSMSDialog();
  // The modem indication dialog (modemSettingsButton).
  void ShowModemSettings();

  // A non-modal viewer: hidden again whenever this window is activated.
  void RegisterViewer(QWidget* viewer);

  // ---- The window's parts, for the pages and the tests ----

  QTreeWidget* FeatureView = nullptr;
  QTabWidget* MainPageControl = nullptr;
  QWidget* InboxTab = nullptr;
  QWidget* OutboxTab = nullptr;
  QWidget* AccountsTab = nullptr;
  QWidget* SettingsTab = nullptr;
  QWidget* CommandsTab = nullptr;
  QWidget* LogTab = nullptr;
  QTabWidget* UsersPageControl = nullptr;
  QWidget* UsersTab = nullptr;
  QWidget* AliasesTab = nullptr;
  QWidget* UserRootTab = nullptr;
  QTabWidget* SettingsPageControl = nullptr;
  QWidget* DatabaseTab = nullptr;
  QWidget* SmtpTab = nullptr;
  QWidget* CommandSettingsTab = nullptr;
  QWidget* ModemsTab = nullptr;
  QWidget* messageSetupTab = nullptr;
  QWidget* FormatTab = nullptr;
  QWidget* LogSettingsTab = nullptr;
  QWidget* SettingsRootTab = nullptr;
  // The header labels of the main pages.
  QLabel* Panel1 = nullptr;          // "  [Inbox]"
  QLabel* MainTopPanel = nullptr;    // "  [Outbox]"
  QLabel* AccountsPanel = nullptr;   // "  [Accounts]" ...
  QLabel* SettingsTopPanel = nullptr;  // "  [Settings]" ...
  QLabel* Panel24 = nullptr;         // "  [Commands]"
  QLabel* Panel4 = nullptr;          // "  [Log]"

  // Menus and tool bar.
  QAction* newSMSMenuItem = nullptr;
  QAction* newUserMenuItem = nullptr;
  QAction* newGroupMenuItem = nullptr;
  QAction* newCommandMenuItem = nullptr;
  QAction* exitMenuItem = nullptr;
  QAction* serviceStateMenuItem = nullptr;
  QAction* connectionSetupMenuItem = nullptr;
  QAction* createTablesMenuItem = nullptr;
  QAction* LockUnlockSIMMenuItem = nullptr;
  QAction* runOstrelMenuItem = nullptr;
  QAction* supportWebsiteMenuItem = nullptr;
  QAction* aboutMenuItem = nullptr;
  QToolButton* newMessageToolButton = nullptr;
  QToolButton* ToolButton2 = nullptr;
  QToolButton* ToolButton3 = nullptr;
  QToolButton* ToolButton4 = nullptr;
  QToolButton* serviceStarStopButton = nullptr;
  // Created by the Database settings page; the start-up enables and disables
  // it with createTablesMenuItem. May stay null.
  QPointer<QWidget> createTablesButton;
  // Created by the Modem settings page; the timer enables it. May stay null.
  QPointer<QAbstractButton> modemSettingsButton;

  // The status bar's panels (uStatusPanels.h).
  TStatusPanels* StatusBar1 = nullptr;
  QTimer* AppUpdate = nullptr;

  // Dialogs, created once by FormCreate, owned by this window.
  TAboutDialog* AboutDialog = nullptr;
  TDatabaseSetupDialog* DatabaseSetupDialog = nullptr;
  TCreateTablesDialog* CreateTablesDialog = nullptr;
  TPINLockUnlockSIMForm* PINLockUnlockSIMForm = nullptr;
  TViewInboxMailForm* ViewInboxMailForm = nullptr;
  TViewOutboxMailForm* ViewOutboxMailForm = nullptr;
  TViewLogMessageForm* ViewLogMessageForm = nullptr;
  TEditCommandDialog* EditCommandDialog = nullptr;
  TEditUserDialog* EditUserDialog = nullptr;
  TEditGroupDialog* EditGroupDialog = nullptr;
  TCNMIDialog* CNMIDialog = nullptr;
  TMailForwardingOptionsDialog* MailForwardingOptionsDialog = nullptr;
  TSendSMSDialog* SendSMSDialog = nullptr;

  // The splash window, alive only during FormCreate.
  TSplashScreen* SplashScreen = nullptr;

  // ---- The pages (uBaseFormPages.cpp) ----

  TSettingsPages* SettingsPages = nullptr;
  TLogPage* LogPage = nullptr;
  TMessagePages* MessagePages = nullptr;
  TAccountsPages* AccountsPages = nullptr;
  TCommandsPage* CommandsPage = nullptr;
  // The client of the service's control port ("cl", "ss", "rs").
  std::shared_ptr<TControlClient> tcpClient;

  // ---- The editors' member and permission picker ----
  // Makes the picker one editor owns (parented to `editor`): a call that shows
  // it modally on the ids and gives true with the edited ids after Apply. Set
  // by the pages before the start-up creates the editors; without it the
  // editors' "Add/Remove Users" and "Define Permissions" do nothing.
  std::function<std::function<bool(QWidget* owner, TUserIds& ids)>(QWidget* editor)> MakeUserPicker;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void BuildMenus();
  void BuildToolBar();
  void BuildFeatureView();
  void BuildPages();
  QWidget* AddMainPage(const QString& name, const QString& caption, QLabel*& header);
  QWidget* AddSubPage(QTabWidget* control, const QString& name, const QString& caption);
  // Connects the menu items and tool buttons that open a page's editors.
  void ConnectPageActions();
  void FeatureViewChange(QTreeWidgetItem* node);
  void SettingsPageControlChange(int index);
  void UsersPageControlChange(int index);
  void FormActivate();
  void SetCreateTablesEnabled(bool enabled);
  void SetSplashProgress(int value);
  void ServiceControllerDone();
  void ShowSendSMSDialogNew();

  TMessageBoxes& FBoxes;
  std::unique_ptr<TDmGUIDatabase> FDatabase;
  std::unique_ptr<TServiceController> FServiceController;
  std::vector<QPointer<QWidget>> FViewers;
  int FLastSignalQuality = 0;  // the signal value last drawn
  bool FNavigating = false;  // page changes made by FeatureViewChange, not by the user
};
